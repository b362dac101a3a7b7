#pragma once
// What the window shows of the updater: the phase the update loop stands in,
// behind one lock with the last check's time, a download's percent and a
// change counter that only grows; and `UpdateStatus`, the record built from
// it for the page (the answer of `get_update_status` and the payload of the
// event "update-status").

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvern::app::updater {

// Why a downloaded update waits, in the order the apply decision tries them.
enum class DeferReason { InFlight, Paused, AutoOff, Maintenance, Pairing, Session, Offline };
[[nodiscard]] std::string_view defer_reason_name(DeferReason reason);
[[nodiscard]] std::string_view defer_reason_text(DeferReason reason);

namespace phase {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
    std::string version;
};
struct Downloading {
    std::string version;
};
struct Ready {
    std::string version;
    DeferReason defer = DeferReason::InFlight;
};
struct Installing {
    std::string version;
};
struct CheckFailed {};
struct DownloadFailed {
    std::string version;
};
struct Blocked {
    std::string version;
};
}  // namespace phase

using UpdatePhase = std::variant<phase::Idle, phase::Checking, phase::UpToDate, phase::Available, phase::Downloading,
                                 phase::Ready, phase::Installing, phase::CheckFailed, phase::DownloadFailed,
                                 phase::Blocked>;

// `Available { version: "1.4.0" }`, `Ready { version: "1.4.0", defer: Session }`, `Idle`.
[[nodiscard]] std::string phase_text(const UpdatePhase& phase);
// The same variant and, where it carries them, the same version and reason.
[[nodiscard]] bool same_update_status(const UpdatePhase& a, const UpdatePhase& b);
// The version the phase concerns, or none.
[[nodiscard]] std::optional<std::string> phase_version(const UpdatePhase& phase);

struct UpdateStatusRecord {
    std::optional<std::uint64_t> checked_at_ms;
    UpdatePhase phase = phase::Idle{};
    std::uint64_t seq = 0;
    std::optional<std::uint8_t> progress;
    bool updated = false;
};

// The one record of the process behind its lock.
struct SharedUpdateStatus {
    mutable std::mutex mutex;
    UpdateStatusRecord record;

    [[nodiscard]] UpdateStatusRecord copy() const {
        std::lock_guard lock(mutex);
        return record;
    }
    [[nodiscard]] UpdatePhase phase() const {
        std::lock_guard lock(mutex);
        return record.phase;
    }
};

enum class Unavailable { Dev, Off };
// "None", "Some(Dev)", "Some(Off)".
[[nodiscard]] std::string unavailable_text(std::optional<Unavailable> unavailable);

struct UpdateStatus {
    std::string version;
    std::optional<Unavailable> unavailable;
    bool automatic = false;  // `auto`
    std::string state;
    std::optional<std::string> latest;
    std::optional<std::string> action;
    bool busy = false;
    std::optional<std::uint8_t> progress;
    std::optional<std::uint64_t> checked_at_ms;
    bool updated = false;
    std::uint64_t seq = 0;
};

[[nodiscard]] UpdateStatus build_update_status(std::string version, std::optional<Unavailable> unavailable,
                                               bool automatic, bool session_live, const UpdateStatusRecord& record);
// One compact JSON object, members in the record's order.
[[nodiscard]] std::string serialize_update_status(const UpdateStatus& status);

}  // namespace halvern::app::updater

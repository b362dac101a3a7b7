#pragma once
// What the owner and the viewer see of the input reach watch: the main
// window's «Управление не доходит» highlight (kept in config.json as
// `input_not_reaching`), the blocked flag the desktop side's toast follows,
// the heartbeat's `no_driver` and `input_blocked`, and one account line per
// session at its input's end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.hpp"
#include "core/session/input_reach/records.hpp"
#include "core/state/config/disk.hpp"

namespace halvern::core::input_reach {

enum class Driver : std::uint8_t { unknown = 0, open = 1, missing = 2 };
[[nodiscard]] std::string_view driver_name(Driver d);

struct ReachState {
    std::uint64_t lost = 0;
    std::uint64_t delivered = 0;
    std::uint64_t episodes = 0;
    Driver driver = Driver::unknown;
    bool blocked = false;
};

// The injector's reach query. May block: the callers run it in the
// runtime's blocking mode.
class ReachSource {
public:
    virtual ~ReachSource() = default;
    [[nodiscard]] virtual ReachState input_reach_state() = 0;
};

void set_reach_highlight(const ReachRecords& records, bool on, std::string_view reason,
                         const std::optional<ReachState>& reach, const core::Disk& disk = core::Disk::system());

// What the session driver hands over when a session's input ends.
struct InputEnd {
    std::string session;
    ReachState baseline;
    // Closes the session's input for good (releasing what it held); true
    // when this call closed it.
    std::function<bool()> refuse_input_session;
    // Ends the injector's session, in blocking mode.
    std::function<void()> end_injector_session;
};

class InputReach {
public:
    InputReach(ReachSource& source, ReachRecords records, const base::Clock& clock,
               const core::Disk& disk = core::Disk::system())
        : source_(source), records_(std::move(records)), clock_(clock), disk_(disk) {}

    [[nodiscard]] const ReachRecords& records() const { return records_; }

    // The injector's reach state as it stands, for a session's baseline at
    // its input's open. May block.
    [[nodiscard]] ReachState read_reach_state() { return source_.input_reach_state(); }

    [[nodiscard]] ReachState update_input_reach(const std::string& session);
    // Whether this call closed the session's gate (and so ended the
    // injector's session).
    bool report_session_input_reach(InputEnd end);

private:
    struct Entry {
        bool driver_seen_open = false;
        Driver driver = Driver::unknown;
        base::Instant last_beat;
    };
    ReachSource& source_;
    ReachRecords records_;
    const base::Clock& clock_;
    const core::Disk& disk_;
    std::mutex book_mutex_;
    std::map<std::string, Entry> book_;
};

// A session's input-end record from its input's open until its input ends.
// Two roads end a session's input (its end, and the input-end job of a
// session left live when the orchestrator goes); the one that takes the
// record first reports it, the other finds the slot empty.
class InputEndSlot {
public:
    InputEndSlot(std::shared_ptr<InputReach> reach, InputEnd end) : reach_(std::move(reach)), end_(std::move(end)) {}

    // Takes the record and reports it: whether the report closed the
    // session's gate; none when the record was taken before.
    [[nodiscard]] std::optional<bool> report();

private:
    std::mutex mutex_;
    std::shared_ptr<InputReach> reach_;
    std::optional<InputEnd> end_;
};

}  // namespace halvern::core::input_reach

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
#include "core/config/disk.hpp"
#include "core/input_reach/records.hpp"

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

    [[nodiscard]] ReachState update_input_reach(const std::string& session);
    void report_session_input_reach(InputEnd end);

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

}  // namespace halvern::core::input_reach

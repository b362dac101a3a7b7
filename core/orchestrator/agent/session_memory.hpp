#pragma once
// Session ids the PC keeps a while after it is done with them, to know
// what a later message for one of them is: the requests it refused or
// ended before admitting them (with the person who asked, whom the log's
// summary names), and the sessions it admitted. Bounded in count (the
// oldest go first) and, where an age is given, in age, so a flood of
// requests holds no more than its count of ids.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/time.hpp"

namespace halvern::core::agent {

struct SessionMemoryBounds {
    std::size_t most = 0;
    // None: an id goes only when newer ones push it out.
    std::optional<base::Duration> age;
};

// The requests refused or ended before admission. A page can send
// thousands a minute and end each at once; the backend forwards every end,
// and the PC has already sent its own (busy, unbound, paused). Their
// offers in flight come long before a minute is over; a flood of 300
// requests a second fills the count in half a minute, long after their
// ends came.
inline constexpr SessionMemoryBounds kRefusedRequests{8192, std::chrono::seconds(60)};
// The sessions admitted here: far fewer than requests, each with a peer
// of its own. What comes for one after its end (the backend's reason for
// the journal) is read however late, until a thousand newer admissions
// have pushed its id out.
inline constexpr SessionMemoryBounds kAdmittedSessions{1024, std::nullopt};

class SessionMemory {
public:
    explicit SessionMemory(SessionMemoryBounds bounds) : bounds_(bounds) {}

    // `session` is noted at `now` (monotonic), with the person who asked
    // for it when known; noting it again keeps its first instant and person.
    void note(std::string_view session, base::Instant now, std::optional<std::int64_t> telegram_user_id = {});
    [[nodiscard]] bool holds(const std::string& session, base::Instant now);
    // Who asked for a session it holds; none when it holds none, or was
    // not told.
    [[nodiscard]] std::optional<std::int64_t> person_of(const std::string& session, base::Instant now);
    // A new request under that id is read afresh.
    void forget(const std::string& session);

    [[nodiscard]] std::size_t size() const { return ids_.size(); }

private:
    void forget_old(base::Instant now);

    SessionMemoryBounds bounds_;
    std::deque<std::pair<base::Instant, std::string>> order_;
    std::unordered_map<std::string, std::optional<std::int64_t>> ids_;
};

}  // namespace halvern::core::agent

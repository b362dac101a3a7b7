#pragma once
// Session requests whose start was never admitted (refused, ended by the
// viewer, busy, never offered): a page can send thousands a minute, and
// lines of their own would push system.log's history out. What they logged
// is not kept; instead one line an interval says how many there were, from
// whom and why they ended, like the retention sweep's one line a sweep. The
// messages that come for such requests after the PC is done with them (the
// viewer's end, its candidates) are not read either: the same line says how
// many came and whose requests they were, in an interval with refusals of
// its own or none.
//
//   session requests not admitted in the last 10 s: 1715 (telegram_user_id 700001: busy 1700, viewer_ended 15); their 9120 lines were not kept
//   session requests not admitted in the last 10 s: none; late messages for requests never admitted: 20000 (telegram_user_id 700001: ice 10000, session_end 10000), not read

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace halvern::app::log_route {

inline constexpr base::Duration kNotAdmittedEvery = std::chrono::seconds(10);
// People named in one summary; the rest are counted together.
inline constexpr std::size_t kNotAdmittedPeople = 8;

// Counts by person and by what (a reason, a message's kind), with the
// people past `kNotAdmittedPeople` and those not known counted apart.
struct CountsByPerson {
    std::map<std::int64_t, std::map<std::string, std::uint64_t, std::less<>>> by_person;
    std::uint64_t others = 0;
    std::uint64_t unknown = 0;

    void count(std::optional<std::int64_t> telegram_user_id, std::string_view what);
    // "telegram_user_id 9: busy 2; telegram_user_id 11: unbound 1", with
    // the others and the unknown after them.
    [[nodiscard]] std::string text() const;
};

struct NotAdmittedBook {
    std::optional<base::Instant> since;  // the first count since the last line
    std::uint64_t requests = 0;
    std::uint64_t lines = 0;
    CountsByPerson why;
    std::uint64_t late = 0;
    CountsByPerson late_kinds;

    // One request of `telegram_user_id` that ended with `reason` before its
    // start was admitted, with the lines it logged.
    void count(std::int64_t telegram_user_id, std::string_view reason, std::uint64_t lines_dropped, base::Instant now);
    // A line it logged after its end, dropped too.
    void count_line(base::Instant now);
    // A message of `kind` that came for such a request after the PC was
    // done with it, from the person who asked when the PC still knows.
    void count_late(std::optional<std::int64_t> telegram_user_id, std::string_view kind, base::Instant now);
    // The summary once the interval has passed since the first count (at
    // once with `now_anyway`, as at the exit), the book emptied; none when
    // there is nothing to say or it is not due.
    [[nodiscard]] std::optional<std::string> take_line(base::Instant now, bool now_anyway = false);
};

}  // namespace halvern::app::log_route

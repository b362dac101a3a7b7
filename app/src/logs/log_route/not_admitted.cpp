#include "app/src/logs/log_route/not_admitted.hpp"

#include <fmt/format.h>

namespace halvern::app::log_route {

void NotAdmittedBook::count(std::int64_t telegram_user_id, std::string_view reason, std::uint64_t lines_dropped,
                            base::Instant now) {
    if (!since) since = now;
    ++requests;
    lines += lines_dropped;
    auto person = by_person.find(telegram_user_id);
    if (person == by_person.end()) {
        if (by_person.size() >= kNotAdmittedPeople) {
            ++others;
            return;
        }
        person = by_person.emplace(telegram_user_id, std::map<std::string, std::uint64_t, std::less<>>{}).first;
    }
    auto why = person->second.find(reason);
    if (why == person->second.end()) why = person->second.emplace(std::string(reason), 0).first;
    ++why->second;
}

std::optional<std::string> NotAdmittedBook::take_line(base::Instant now, bool now_anyway) {
    if (!since || requests == 0) return std::nullopt;
    if (!now_anyway && now >= *since && now - *since < kNotAdmittedEvery) return std::nullopt;
    // A clock that went back says the interval it knows: none.
    const auto seconds = now > *since ? std::chrono::duration_cast<std::chrono::seconds>(now - *since).count() : 0;
    std::string who;
    for (const auto& [person, reasons] : by_person) {
        if (!who.empty()) who += "; ";
        who += fmt::format("telegram_user_id {}:", person);
        bool first = true;
        for (const auto& [reason, n] : reasons) {
            who += fmt::format("{} {} {}", first ? "" : ",", reason, n);
            first = false;
        }
    }
    if (others > 0) who += fmt::format("; {} from other people", others);
    std::string text = fmt::format(
        "session requests not admitted in the last {} s: {} ({}); their {} lines were not kept", seconds, requests,
        who, lines);
    *this = NotAdmittedBook{};
    return text;
}

}  // namespace halvern::app::log_route

#include "app/src/logs/log_route/not_admitted.hpp"

#include <fmt/format.h>

namespace halvern::app::log_route {

void CountsByPerson::count(std::optional<std::int64_t> telegram_user_id, std::string_view what) {
    if (!telegram_user_id) {
        ++unknown;
        return;
    }
    auto person = by_person.find(*telegram_user_id);
    if (person == by_person.end()) {
        if (by_person.size() >= kNotAdmittedPeople) {
            ++others;
            return;
        }
        person = by_person.emplace(*telegram_user_id, std::map<std::string, std::uint64_t, std::less<>>{}).first;
    }
    auto n = person->second.find(what);
    if (n == person->second.end()) n = person->second.emplace(std::string(what), 0).first;
    ++n->second;
}

std::string CountsByPerson::text() const {
    std::string out;
    auto next = [&] {
        if (!out.empty()) out += "; ";
    };
    for (const auto& [person, counts] : by_person) {
        next();
        out += fmt::format("telegram_user_id {}:", person);
        bool first = true;
        for (const auto& [what, n] : counts) {
            out += fmt::format("{} {} {}", first ? "" : ",", what, n);
            first = false;
        }
    }
    if (others > 0) {
        next();
        out += fmt::format("{} from other people", others);
    }
    if (unknown > 0) {
        next();
        out += fmt::format("{} whose request is no longer remembered", unknown);
    }
    return out;
}

void NotAdmittedBook::count(std::int64_t telegram_user_id, std::string_view reason, std::uint64_t lines_dropped,
                            base::Instant now) {
    if (!since) since = now;
    ++requests;
    lines += lines_dropped;
    why.count(telegram_user_id, reason);
}

void NotAdmittedBook::count_line(base::Instant now) {
    if (!since) since = now;
    ++lines;
}

void NotAdmittedBook::count_late(std::optional<std::int64_t> telegram_user_id, std::string_view kind,
                                 base::Instant now) {
    if (!since) since = now;
    ++late;
    late_kinds.count(telegram_user_id, kind);
}

std::optional<std::string> NotAdmittedBook::take_line(base::Instant now, bool now_anyway) {
    if (!since || (requests == 0 && lines == 0 && late == 0)) return std::nullopt;
    if (!now_anyway && now >= *since && now - *since < kNotAdmittedEvery) return std::nullopt;
    // A clock that went back says the interval it knows: none.
    const auto seconds = now > *since ? std::chrono::duration_cast<std::chrono::seconds>(now - *since).count() : 0;
    std::string text = fmt::format("session requests not admitted in the last {} s: ", seconds);
    if (requests > 0) {
        text += fmt::format("{} ({}); their {} lines were not kept", requests, why.text(), lines);
    } else if (lines > 0) {
        text += fmt::format("none; {} lines of earlier ones were not kept", lines);
    } else {
        text += "none";
    }
    if (late > 0) {
        text += fmt::format("; late messages for requests never admitted: {} ({}), not read", late, late_kinds.text());
    }
    *this = NotAdmittedBook{};
    return text;
}

}  // namespace halvern::app::log_route

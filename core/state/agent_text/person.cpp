#include "core/state/agent_text/person.hpp"

#include <fmt/core.h>

#include "core/state/text/sanitize.hpp"

namespace halvern::core::agent_text {

std::string_view name_source_text(NameSource source) {
    switch (source) {
        case NameSource::FirstName: return "first_name";
        case NameSource::FirstNameAndUsername: return "first_name+username";
        case NameSource::Username: return "username";
        case NameSource::Id: return "id";
    }
    return "id";
}

PersonName person_display_name(std::int64_t telegram_user_id, std::optional<std::string_view> first_name,
                               std::optional<std::string_view> username) {
    if (auto first = text::sanitize_name(first_name)) return PersonName{std::move(*first), NameSource::FirstName};
    if (auto user = text::sanitize_username(username)) return PersonName{"@" + *user, NameSource::Username};
    return PersonName{fmt::format("#{}", telegram_user_id), NameSource::Id};
}

PersonName format_person_label(std::int64_t telegram_user_id, std::optional<std::string_view> first_name,
                               std::optional<std::string_view> username) {
    PersonName shown = person_display_name(telegram_user_id, first_name, username);
    if (shown.source != NameSource::FirstName) return shown;
    PersonName user = person_display_name(telegram_user_id, std::nullopt, username);
    if (user.source != NameSource::Username) return shown;
    return PersonName{fmt::format("{} ({})", shown.text, user.text), NameSource::FirstNameAndUsername};
}

bool verdict_admits(std::string_view code, const std::optional<std::string>& detail) {
    return !detail && (code == "signed" || code == "key_unconfirmed");
}

std::string binding_list_text(const std::vector<std::pair<std::int64_t, std::optional<Role>>>& bindings) {
    std::string out;
    for (const auto& [id, role] : bindings) {
        if (!out.empty()) out += ',';
        out += fmt::format("{}:{}", id, !role ? "-" : (*role == Role::Owner ? "owner" : "guest"));
    }
    return out;
}

}  // namespace halvern::core::agent_text

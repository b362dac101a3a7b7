#pragma once
// The label a person is shown by, and the short texts about people and
// their device keys that the orchestrator, the window's status and the
// toasts share. Pure: nothing here keeps state or logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::agent_text {

using transport::signaling::Role;

enum class NameSource : std::uint8_t { FirstName, FirstNameAndUsername, Username, Id };

// "first_name", "first_name+username", "username", "id".
[[nodiscard]] std::string_view name_source_text(NameSource source);

struct PersonName {
    std::string text;
    NameSource source = NameSource::Id;
    friend bool operator==(const PersonName&, const PersonName&) = default;
};

// The cleaned first name; else "@" and the cleaned user name; else "#" and
// the id.
[[nodiscard]] PersonName person_display_name(std::int64_t telegram_user_id, std::optional<std::string_view> first_name,
                                             std::optional<std::string_view> username);

// As `person_display_name`, with " (@user)" after a first name when the
// person has a usable user name too.
[[nodiscard]] PersonName format_person_label(std::int64_t telegram_user_id, std::optional<std::string_view> first_name,
                                             std::optional<std::string_view> username);

// Whether a device-key verdict lets the session in: `signed` or
// `key_unconfirmed`, without a detail.
[[nodiscard]] bool verdict_admits(std::string_view code, const std::optional<std::string>& detail);

// "42:owner,7:-,-5:guest".
[[nodiscard]] std::string binding_list_text(const std::vector<std::pair<std::int64_t, std::optional<Role>>>& bindings);

}  // namespace halvern::core::agent_text

#include "app/src/owner/tray_status/status.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::tray_status {

namespace {

constexpr std::size_t kNameChars = 32;
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kProduct = "Halvern";
constexpr std::string_view kDash = " \u2014 ";
constexpr std::string_view kDot = " \u00b7 ";

// Controls (below U+0020, U+007F to U+009F) as spaces, white space trimmed,
// and more than 32 characters cut to 31 and "…".
std::string clean_name(std::string_view raw) {
    std::string spaced;
    std::size_t at = 0;
    while (at < raw.size()) {
        char32_t c = base::next_code_point(raw, at);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) c = U' ';
        base::append_utf8(spaced, c);
    }
    std::string_view trimmed = i18n::trim_unicode(spaced);
    if (i18n::code_point_count(trimmed) <= kNameChars) return std::string(trimmed);
    std::size_t end = 0;
    for (std::size_t n = 0; n < kNameChars - 1; ++n) (void)base::next_code_point(trimmed, end);
    std::string out(i18n::trim_unicode_end(trimmed.substr(0, end)));
    out += kEllipsis;
    return out;
}

std::string doubled_ampersands(std::string_view text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '&') out.push_back('&');
    }
    return out;
}

std::uint64_t whole_seconds(base::Duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The in-control line with `names` in its placeholder.
std::string in_control_line(i18n::Locale locale, const TrayStatus::InControl& c, std::string_view names) {
    bool many = c.controllers.size() > 1;
    auto templ = i18n::native_text_table(many ? i18n::NativeTextId::TrayStatusLiveMany : i18n::NativeTextId::TrayStatusLive,
                                         locale);
    std::string line = i18n::fill_template(templ, {{many ? "users" : "user", names}});
    line += kDot;
    line += i18n::duration_text(locale, whole_seconds(c.longest));
    return line;
}

std::vector<std::string> names_of(const TrayStatus::InControl& c) {
    std::vector<std::string> out;
    for (const auto& n : c.controllers) out.push_back(n.name);
    return out;
}

std::string tooltip_of(std::string_view line) {
    std::string out(kProduct);
    out += kDash;
    out += line;
    return out;
}

}  // namespace

std::string_view status_name(const TrayStatus& status) {
    switch (status.v.index()) {
        case 0: return "paused";
        case 1: return "ready";
        case 2: return "offline";
        default: return "in_control";
    }
}

std::optional<ControllerCursor::Next> ControllerCursor::next_controller_name() {
    while (position_ < sessions_.size()) {
        const auto& row = sessions_[position_++];
        if (!row.receiving) continue;
        base::Duration elapsed{};
        if (row.connected_since && *row.connected_since < at_) elapsed = at_ - *row.connected_since;
        auto raw = core::agent_text::person_display_name(row.telegram_user_id, row.first_name, row.username);
        return Next{ControllerName{clean_name(raw.text), raw.source}, elapsed, row.telegram_user_id};
    }
    return std::nullopt;
}

TrayStatus controller_names(bool paused, std::span<const core::agent::LiveSessionRow> sessions, base::Instant at) {
    if (paused) return {TrayStatus::Paused{}};
    TrayStatus::InControl c;
    ControllerCursor cursor(sessions, at);
    std::vector<std::int64_t> named;
    while (auto next = cursor.next_controller_name()) {
        c.longest = std::max(c.longest, next->elapsed);
        // The texts count people: two browsers of one person are one person.
        if (std::find(named.begin(), named.end(), next->telegram_user_id) != named.end()) continue;
        named.push_back(next->telegram_user_id);
        c.controllers.push_back(std::move(next->name));
    }
    if (c.controllers.empty()) return {TrayStatus::Ready{}};
    std::stable_sort(c.controllers.begin(), c.controllers.end(),
                     [](const ControllerName& a, const ControllerName& b) { return a.name < b.name; });
    return {std::move(c)};
}

std::string join_names(i18n::Locale locale, const std::vector<std::string>& names) {
    const bool en = locale == i18n::Locale::En;
    if (names.empty()) return {};
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + (en ? " and " : " и ") + names[1];
    std::string out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    out += en ? ", and " : " и ";
    out += names.back();
    return out;
}

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) units += base::next_code_point(text, at) > 0xffff ? 2 : 1;
    return units;
}

std::string cut_to_units(std::string_view text, std::size_t limit) {
    if (utf16_units(text) <= limit) return std::string(text);
    if (limit == 0) return {};
    std::size_t taken = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t before = at;
        std::size_t units = base::next_code_point(text, at) > 0xffff ? 2 : 1;
        if (taken + units > limit - 1) {
            at = before;
            break;
        }
        taken += units;
    }
    std::string out(i18n::trim_unicode_end(text.substr(0, at)));
    out += kEllipsis;
    return out;
}

std::string tray_status_text(i18n::Locale locale, const TrayStatus& status) {
    using i18n::NativeTextId;
    switch (status.v.index()) {
        case 0: return std::string(i18n::native_text_table(NativeTextId::TrayStatusPaused, locale));
        case 1: return std::string(i18n::native_text_table(NativeTextId::TrayStatusIdle, locale));
        case 2: return std::string(i18n::native_text_table(NativeTextId::TrayStatusOffline, locale));
        default: {
            const auto& c = std::get<TrayStatus::InControl>(status.v);
            return in_control_line(locale, c, join_names(locale, names_of(c)));
        }
    }
}

TrayTexts tray_tooltip_text(i18n::Locale locale, const TrayStatus& status) {
    std::string line = tray_status_text(locale, status);
    TrayTexts texts;
    texts.status_line = doubled_ampersands(line);
    texts.tooltip = tooltip_of(line);
    if (utf16_units(texts.tooltip) > kTooltipUnits) {
        if (const auto* c = std::get_if<TrayStatus::InControl>(&status.v)) {
            std::size_t bare = utf16_units(tooltip_of(in_control_line(locale, *c, "")));
            std::size_t room = bare < kTooltipUnits ? kTooltipUnits - bare : 0;
            if (room <= 1) {
                texts.tooltip = cut_to_units(texts.tooltip, kTooltipUnits);
            } else {
                std::string names = cut_to_units(join_names(locale, names_of(*c)), room);
                texts.tooltip = tooltip_of(in_control_line(locale, *c, names));
            }
        } else {
            texts.tooltip = cut_to_units(texts.tooltip, kTooltipUnits);
        }
    }
    texts.live = std::holds_alternative<TrayStatus::InControl>(status.v);
    texts.paused = std::holds_alternative<TrayStatus::Paused>(status.v);
    return texts;
}

}  // namespace halvern::app::tray_status

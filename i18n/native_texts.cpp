#include <fmt/core.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "i18n/native_texts.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/locale.hpp"

namespace halvern::i18n {

namespace {

constexpr std::string_view kTarget = "halvern_i18n";

}  // namespace

std::string_view locale_text(Locale locale) { return locale == Locale::Ru ? "ru" : "en"; }

Locale choose_ui_language(std::string_view setting, const platform::Environment& env) {
    auto s = trim_unicode(setting);
    if (s == "ru") return Locale::Ru;
    if (s == "en") return Locale::En;
    auto raw = platform::user_default_locale_name(env);
    if (!raw || raw->empty()) {
        HLOG_DEBUG(kTarget, fmt::format("could not read the UI locale; using {}", "en"));
        return Locale::En;
    }
    std::string name(trim_unicode(utf8_lossy(*raw)));
    std::string language = ascii_lower(name.substr(0, name.find_first_of("-_")));
    Locale locale = Locale::En;
    std::string_view rule;
    if (language.empty()) {
        rule = "none";
    } else if (language == "ru" || language == "en") {
        locale = language == "ru" ? Locale::Ru : Locale::En;
        rule = "shipped";
    } else if (language == "uk" || language == "be" || language == "kk" || language == "ky" || language == "uz" ||
               language == "tg" || language == "az") {
        locale = Locale::Ru;
        rule = "ru-reading";
    } else {
        rule = "other";
    }
    HLOG_DEBUG(kTarget, fmt::format("language from Windows: {} -> {} (rule {})", name, locale_text(locale), rule));
    return locale;
}

std::string fill_template(std::string_view t, const TemplateArgs& args) {
    std::string out;
    out.reserve(t.size());
    std::size_t pos = 0;
    while (true) {
        auto open = t.find('{', pos);
        if (open == std::string_view::npos) {
            out.append(t.substr(pos));
            return out;
        }
        out.append(t.substr(pos, open - pos));
        auto close = t.find('}', open + 1);
        if (close == std::string_view::npos) {
            out.append(t.substr(open));
            return out;
        }
        auto name = t.substr(open + 1, close - open - 1);
        auto found = std::find_if(args.begin(), args.end(), [&](const auto& p) { return p.first == name; });
        if (found != args.end()) {
            out.append(found->second);
        } else {
            out.append(t.substr(open, close - open + 1));
        }
        pos = close + 1;
    }
}

NativeText native_text(NativeTextId id, Locale locale, const TemplateArgs& args) {
    auto text = native_text_table(id, locale);
    auto lf = text.find('\n');
    if (lf == std::string_view::npos) return NativeText{fill_template(text, args), std::nullopt, text, std::nullopt};
    auto title_part = trim_unicode_end(text.substr(0, lf));
    auto body_part = trim_unicode(text.substr(lf + 1));
    NativeText out{fill_template(title_part, args), std::nullopt, title_part, std::nullopt};
    if (!body_part.empty()) {
        out.body = fill_template(body_part, args);
        out.body_part = body_part;
    }
    return out;
}

std::string duration_text(Locale locale, std::uint64_t s) {
    if (s <= 59) return std::string(native_text_table(NativeTextId::DurationUnderMinute, locale));
    if (s < 3600) {
        std::string m = std::to_string(s / 60);
        return fill_template(native_text_table(NativeTextId::DurationMinutes, locale), {{"minutes", m}});
    }
    std::string h = std::to_string(s / 3600);
    std::uint64_t minutes = (s / 60) % 60;
    std::string m = (minutes < 10 ? "0" : "") + std::to_string(minutes);
    return fill_template(native_text_table(NativeTextId::DurationHours, locale), {{"hours", h}, {"minutes", m}});
}

}  // namespace halvern::i18n

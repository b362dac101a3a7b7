#include "i18n/native_texts.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::i18n {
namespace {

TEST(ChooseUiLanguage, SettingFirst) {
    platform::FakeEnvironment env{{"LANG", "ru_RU.UTF-8"}};
    log::ScopedCapture cap;
    EXPECT_EQ(choose_ui_language(" en\t", env), Locale::En);
    EXPECT_EQ(choose_ui_language("\u3000ru ", platform::FakeEnvironment{{"LANG", "de_DE"}}), Locale::Ru);
    EXPECT_TRUE(cap->records().empty());
    for (const char* follows : {"RU", "ru-RU", "auto", ""}) {
        SCOPED_TRACE(follows);
        EXPECT_EQ(choose_ui_language(follows, env), Locale::Ru);
    }
}

TEST(ChooseUiLanguage, FromTheLocale) {
    struct Row {
        std::string locale;
        Locale locale_out;
        std::string rule;
    };
    const Row rows[] = {
        {"uk-UA", Locale::Ru, "ru-reading"}, {"az-Latn-AZ", Locale::Ru, "ru-reading"}, {"ru_RU", Locale::Ru, "shipped"},
        {"EN-us", Locale::En, "shipped"},    {"de-DE", Locale::En, "other"},           {"zh-Hans-CN", Locale::En, "other"},
        {"tt-RU", Locale::En, "other"},      {"-RU", Locale::En, "none"},              {"C", Locale::En, "other"},
        {"kk_KZ.UTF-8", Locale::Ru, "ru-reading"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.locale);
        platform::FakeEnvironment env{{"LC_ALL", row.locale}, {"LANG", "ru_RU.UTF-8"}};
        log::ScopedCapture cap;
        EXPECT_EQ(choose_ui_language("auto", env), row.locale_out);
        std::string name = row.locale.substr(0, row.locale.find('.'));
        auto l = cap->find("halvern_i18n", "language from Windows: " + name + " -> " +
                                               std::string(locale_text(row.locale_out)) + " (rule " + row.rule + ")");
        EXPECT_EQ(l.size(), 1u);
    }
}

TEST(ChooseUiLanguage, UnreadableLocale) {
    platform::FakeEnvironment env{{"LC_ALL", ""}, {"LC_MESSAGES", ""}};
    log::ScopedCapture cap;
    EXPECT_EQ(choose_ui_language("auto", env), Locale::En);
    EXPECT_EQ(cap->count("could not read the UI locale; using en"), 1u);
    env.set("LC_MESSAGES", "be_BY.UTF-8@latin");
    EXPECT_EQ(choose_ui_language("auto", env), Locale::Ru);
}

TEST(FillTemplate, Table) {
    struct Row {
        std::string templ;
        TemplateArgs args;
        std::string out;
    };
    const Row rows[] = {
        {"{user} is controlling this PC", {{"user", "Ann"}}, "Ann is controlling this PC"},
        {"{user} is controlling this PC", {}, "{user} is controlling this PC"},
        {"{user}!", {{"user", "{user}"}}, "{user}!"},
        {"{a{b}", {{"a", "x"}}, "{a{b}"},
        {"{a{b}", {{"a{b", "x"}}, "x"},
        {"x{y", {{"y", "z"}}, "x{y"},
        {"a}b{c}", {{"c", "C"}}, "a}bC"},
        {"{}{u}{u}", {{"u", "1"}, {"u", "2"}, {"", "E"}}, "E11"},
        {"{hours}\u00a0hr\u00a0{minutes}\u00a0min", {{"minutes", "5"}, {"hours", "2"}, {"unused", "?"}},
         "2\u00a0hr\u00a05\u00a0min"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.templ);
        EXPECT_EQ(fill_template(row.templ, row.args), row.out);
    }
}

TEST(NativeText, TitleAndBody) {
    auto paused = native_text(NativeTextId::NotifyPaused, Locale::En);
    EXPECT_EQ(paused.title, "Access paused");
    EXPECT_EQ(paused.body, "Click \u201cResume\u201d in the Halvern window or tray");
    auto ru = native_text(NativeTextId::NotifyPartyGuest, Locale::Ru, {{"user", "Аня"}, {"party", "Вечер"}});
    EXPECT_EQ(ru.title, "Новый гость: Аня");
    EXPECT_EQ(ru.body, "Из пати «Вечер»");
    EXPECT_EQ(ru.title_part, "Новый гость: {user}");
    EXPECT_EQ(ru.body_part, "Из пати «{party}»");
    auto none = native_text(NativeTextId::NotifyNoSessions, Locale::En);
    EXPECT_EQ(none.title, "No active sessions");
    EXPECT_FALSE(none.body);
    EXPECT_EQ(native_text(NativeTextId::NotifyTitle, Locale::Ru).title, "Halvern");
    EXPECT_EQ(native_text(NativeTextId::NotifyTitle, Locale::En).title, "Halvern");
    auto device = native_text(NativeTextId::NotifyDeviceEndorsed, Locale::En,
                              {{"user", "Ann"}, {"device", "Telegram on iOS"}, {"by", "Pixel"}});
    EXPECT_EQ(device.title, "Ann: new device");
    EXPECT_EQ(device.body, "Telegram on iOS \u00b7 Confirmed from \u201cPixel\u201d");
}

TEST(NativeText, EveryIdHasBothTexts) {
    for (std::size_t i = 0; i < kNativeTextCount; ++i) {
        SCOPED_TRACE(i);
        auto id = static_cast<NativeTextId>(i);
        EXPECT_FALSE(native_text_table(id, Locale::En).empty());
        EXPECT_FALSE(native_text_table(id, Locale::Ru).empty());
        EXPECT_TRUE(is_valid_utf8(native_text_table(id, Locale::Ru)));
    }
    EXPECT_EQ(native_text_table(NativeTextId::TrayStatusPaused, Locale::Ru), "На паузе");
    EXPECT_EQ(native_text_table(NativeTextId::DialogGameLaunchFilter, Locale::En), "Programs");
    EXPECT_EQ(native_text_table(NativeTextId::DurationMinutes, Locale::Ru), "{minutes}\u00a0мин");
}

}  // namespace
}  // namespace halvern::i18n

// The tray's words and menu: the link's outage record and its 3 s
// threshold, names cleaned and cut as the tray shows them, the status line
// and the 127-unit tooltip in both languages, and the menu's two changing
// places with failures retried.

#include <gtest/gtest.h>

#include "app/src/owner/tray_status/link.hpp"
#include "app/src/owner/tray_status/menu.hpp"
#include "app/src/owner/tray_status/status.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::tray_status {
namespace {

using namespace std::chrono_literals;
using core::agent::LiveSessionRow;
using i18n::Locale;

constexpr std::string_view kLinkTarget = "halvern_app_lib::tray_status";

TEST(SharedLink, AnOutageIsOfflineFromThreeWholeSecondsOrAtOnceOnARefusal) {
    log::ScopedCapture logs;
    const base::Instant launch{std::chrono::seconds(100)};
    // Right after launch with no link yet: offline only from 3 s on.
    {
        SharedLink link(launch);
        EXPECT_FALSE(record_link_state(link, false, false, launch + 2999ms, "tray").offline);
        EXPECT_TRUE(record_link_state(link, false, false, launch + 3000ms, "window").offline);
        auto view = record_link_state(link, true, false, launch + 3500ms, "tray");
        EXPECT_TRUE(view.up);
        EXPECT_FALSE(view.down_for);
        auto first = logs->find(kLinkTarget,
                                "link to the server up for the first time in this run: «Нет связи» → «Готов к "
                                "подключению»");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].field_text("after_launch_ms"), "3500");
        EXPECT_EQ(logs->count("the server cannot reach this PC: the tray and the window say «Нет связи» where nobody "
                              "is in control"),
                  1u);
    }
    logs->clear();
    // A drop that ends after 2,999 ms was never said; one seen again at 3,000 ms was.
    {
        SharedLink link(launch);
        (void)record_link_state(link, true, false, launch, "tray");
        (void)record_link_state(link, false, false, launch + 1s, "tray");
        (void)record_link_state(link, false, false, launch + 1s + 2999ms, "tray");
        (void)record_link_state(link, false, false, launch + 1s, "window");  // an instant a little out of order
        (void)record_link_state(link, true, false, launch + 1s + 2999ms, "tray");
        EXPECT_EQ(logs->count("link to the server back: within the threshold: «Нет связи» was never said"), 1u);
        EXPECT_EQ(logs->count("link to the server dropped: «Готов к подключению» stays until it has been down for "
                              "the threshold (a reconnect usually closes it first)"),
                  1u);
        (void)record_link_state(link, false, false, launch + 10s, "tray");
        EXPECT_TRUE(record_link_state(link, false, false, launch + 13s, "tray").offline);
        (void)record_link_state(link, true, false, launch + 14s, "tray");
        auto back = logs->find(kLinkTarget, "link to the server back: «Нет связи» → «Готов к подключению»");
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].field_text("down_ms"), "4000");
    }
    logs->clear();
    // A refusal: offline at once, logged once each, and over once connected.
    {
        SharedLink link(launch);
        (void)record_link_state(link, true, false, launch, "tray");
        auto view = record_link_state(link, false, true, launch + 1s, "tray");
        EXPECT_TRUE(view.offline);
        EXPECT_TRUE(view.refused);
        EXPECT_EQ(view.down_for, base::Duration::zero());
        (void)record_link_state(link, false, true, launch + 2s, "window");
        EXPECT_EQ(logs->count("the backend refuses this agent: «Нет связи» at once, not after the threshold"), 1u);
        EXPECT_EQ(logs->count("link to the server dropped with a refusal"), 1u);
        EXPECT_EQ(logs->count("the server cannot reach this PC: the tray and the window say «Нет связи» where nobody "
                              "is in control"),
                  1u);
        // Up and refused at once counts as up.
        view = record_link_state(link, true, true, launch + 3s, "tray");
        EXPECT_TRUE(view.up);
        EXPECT_FALSE(view.refused);
        EXPECT_FALSE(view.offline);
        EXPECT_EQ(logs->count("the refusal is over: connected"), 1u);
    }
}

LiveSessionRow row(std::string first_name, bool receiving, std::optional<base::Instant> since = {},
                   std::int64_t telegram_user_id = 7) {
    return LiveSessionRow{"s-" + first_name, std::nullopt, std::move(first_name), since, telegram_user_id, receiving};
}

TEST(ControllerNames, OnlyVideosUpCountNamesAreCleanedAndCutAndPausedOutranksThem) {
    const base::Instant at{std::chrono::hours(1)};
    const std::string thirty_two(32, 'x');
    std::vector<LiveSessionRow> rows{row("Zed\tthe\nsecond", true, at - 90s, 1), row("Waiting", false, {}, 2),
                                     row(thirty_two, true, at - 10s, 3), row(std::string(33, 'y'), true, at + 5s, 4)};
    auto status = controller_names(false, rows, at);
    ASSERT_EQ(status_name(status), "in_control");
    const auto& c = std::get<TrayStatus::InControl>(status.v);
    ASSERT_EQ(c.controllers.size(), 3u);
    // Sorted by name in byte order; a control character shows as a space; 33 characters become 31 and "…".
    EXPECT_EQ(c.controllers[0].name, "Zed the second");
    EXPECT_EQ(c.controllers[1].name, thirty_two);
    EXPECT_EQ(c.controllers[2].name, std::string(31, 'y') + "…");
    EXPECT_EQ(c.controllers[0].kind, core::agent_text::NameSource::FirstName);
    // The longest video, a start after the instant counting as none.
    EXPECT_EQ(c.longest, 90s);
    EXPECT_EQ(status_name(controller_names(true, rows, at)), "paused");
    const std::vector<LiveSessionRow> waiting{rows[1]};
    EXPECT_EQ(status_name(controller_names(false, waiting, at)), "ready");
    // A name cut at 31 keeps no trailing blank before the ellipsis.
    const std::vector<LiveSessionRow> spaced{row(std::string(30, 'a') + " bcd", true)};
    auto cut = controller_names(false, spaced, at);
    EXPECT_EQ(std::get<TrayStatus::InControl>(cut.v).controllers[0].name, std::string(30, 'a') + "…");
    // One person in control from two browsers is one person, named once,
    // in control for the longer of the two.
    std::vector<LiveSessionRow> two_browsers{row("Vera", true, at - 5s, 9), row("Vera", true, at - 70s, 9)};
    EXPECT_EQ(tray_status_text(Locale::En, controller_names(false, two_browsers, at)), "Vera is in control · 1\u00a0min");
    two_browsers.push_back(row("Anna", true, at - 1s, 8));
    const auto two = std::get<TrayStatus::InControl>(controller_names(false, two_browsers, at).v);
    ASSERT_EQ(two.controllers.size(), 2u);
    EXPECT_EQ(two.controllers[0].name, "Anna");
    EXPECT_EQ(two.controllers[1].name, "Vera");
    EXPECT_EQ(two.longest, 70s);
}

TEST(TrayTexts, JoinedNamesAndTheirUnitsInBothLanguages) {
    struct Row {
        Locale locale;
        std::vector<std::string> names;
        std::string joined;
    };
    for (const auto& r : std::vector<Row>{{Locale::En, {"A"}, "A"},
                                          {Locale::En, {"A", "B"}, "A and B"},
                                          {Locale::En, {"A", "B", "C"}, "A, B, and C"},
                                          {Locale::Ru, {"A", "B"}, "A и B"},
                                          {Locale::Ru, {"A", "B", "C", "D"}, "A, B, C и D"},
                                          {Locale::En, {}, ""}}) {
        EXPECT_EQ(join_names(r.locale, r.names), r.joined);
    }
    // A character above U+FFFF is two units in the count and in the cut.
    EXPECT_EQ(utf16_units("a😀b"), 4u);
    EXPECT_EQ(cut_to_units("a😀b", 4), "a😀b");
    EXPECT_EQ(cut_to_units("a😀b", 3), "a…");
    EXPECT_EQ(cut_to_units("ab😀", 3), "ab…");
    EXPECT_EQ(cut_to_units("abcdef", 4), "abc…");
}

TrayStatus in_control(std::vector<std::string> names, base::Duration longest) {
    TrayStatus::InControl c;
    for (auto& n : names) c.controllers.push_back({std::move(n), core::agent_text::NameSource::FirstName});
    c.longest = longest;
    return {std::move(c)};
}

TEST(TrayTexts, LinesAndTooltipsOfEachStatus) {
    struct Row {
        Locale locale;
        TrayStatus status;
        std::string line;
        std::string tooltip;
        bool live, paused;
    };
    for (const auto& r : std::vector<Row>{
             {Locale::En, {TrayStatus::Ready{}}, "Ready to connect", "Halvern — Ready to connect", false, false},
             {Locale::Ru, {TrayStatus::Offline{}}, "Нет связи", "Halvern — Нет связи", false, false},
             {Locale::Ru, {TrayStatus::Paused{}}, "На паузе", "Halvern — На паузе", false, true},
             {Locale::En, in_control({"Anna & Bo"}, 75s), "Anna && Bo is in control · 1\u00a0min",
              "Halvern — Anna & Bo is in control · 1\u00a0min", true, false},
             {Locale::Ru, in_control({"Аня", "Боря"}, 3720s), "Аня и Боря управляют · 1\u00a0ч\u00a002\u00a0мин",
              "Halvern — Аня и Боря управляют · 1\u00a0ч\u00a002\u00a0мин", true, false},
         }) {
        auto texts = tray_tooltip_text(r.locale, r.status);
        EXPECT_EQ(texts.status_line, r.line);
        EXPECT_EQ(texts.tooltip, r.tooltip);
        EXPECT_EQ(texts.live, r.live);
        EXPECT_EQ(texts.paused, r.paused);
    }
}

TEST(TrayTexts, ALongTooltipCutsOnlyTheNames) {
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) names.push_back(std::string(20, static_cast<char>('a' + i)));
    auto texts = tray_tooltip_text(Locale::En, in_control(names, 30s));
    EXPECT_EQ(utf16_units(texts.tooltip), kTooltipUnits);
    EXPECT_TRUE(texts.tooltip.starts_with("Halvern — aaaa"));
    EXPECT_TRUE(texts.tooltip.ends_with("… are in control · under a minute"));
    // The menu's line keeps every name.
    EXPECT_NE(texts.status_line.find("and ffff"), std::string::npos);
    // With emoji the count is in units, not characters.
    std::vector<std::string> wide(4, std::string(10, 'e'));
    for (auto& w : wide) {
        w.clear();
        for (int i = 0; i < 16; ++i) w += "😀";
    }
    auto emoji = tray_tooltip_text(Locale::En, in_control(wide, 30s));
    EXPECT_LE(utf16_units(emoji.tooltip), kTooltipUnits);
    EXPECT_TRUE(emoji.tooltip.ends_with("… are in control · under a minute"));
}

// A menu in memory whose calls fail as told.
class Menu final : public MenuCalls {
public:
    std::vector<TrayEntry> entries;
    std::vector<std::string> read_failures, insert_failures, remove_failures;
    base::Result<std::vector<TrayEntry>> items() override {
        if (auto e = next(read_failures)) return base::fail(*e);
        return entries;
    }
    base::Result<void> insert(std::size_t at, const TrayEntry& entry) override {
        if (auto e = next(insert_failures)) return base::fail(*e);
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(std::min(at, entries.size())), entry);
        return {};
    }
    base::Result<void> remove(const std::string& id) override {
        if (auto e = next(remove_failures)) return base::fail(*e);
        std::erase_if(entries, [&](const TrayEntry& t) { return t.id == id; });
        return {};
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.id.empty() ? "-" : e.id);
        return out;
    }

private:
    static std::optional<std::string> next(std::vector<std::string>& q) {
        if (q.empty()) return std::nullopt;
        auto e = q.front();
        q.erase(q.begin());
        if (e.empty()) return std::nullopt;
        return e;
    }
};

TrayMenu menu_of(const TrayItems& items) {
    TrayMenu m;
    m.kill_item = items.kill;
    m.resume_item = items.resume;
    m.end_session_item = items.end_session;
    return m;
}

TEST(TrayMenuItems, PauseResumeAndEndSessionTakeTheirPlaces) {
    log::ScopedCapture logs;
    auto items = tray_items(Locale::En, "Ready to connect");
    Menu menu;
    menu.entries = start_menu(items);
    EXPECT_EQ(menu.ids(), (std::vector<std::string>{"status", "-", "show", "kill", "quit"}));
    auto state = menu_of(items);
    // Someone in control: «End session» above «Pause access».
    state.wanted_live = true;
    update_end_session_item(state, menu, "someone connected");
    EXPECT_EQ(menu.ids(), (std::vector<std::string>{"status", "-", "show", "end_session", "kill", "quit"}));
    // Paused: «Resume» where «Pause access» was; nobody in control.
    state.wanted_paused = true;
    swap_kill_resume_item(state, menu, "paused");
    state.wanted_live = false;
    update_end_session_item(state, menu, "nobody connected");
    EXPECT_EQ(menu.ids(), (std::vector<std::string>{"status", "-", "show", "resume", "quit"}));
    EXPECT_EQ(menu.entries[3].text, "Resume");
    auto swapped = logs->find("halvern_app_lib::tray_theme", "tray menu: kill/resume item swapped");
    ASSERT_EQ(swapped.size(), 1u);
    EXPECT_EQ(swapped[0].field_text("position"), "4");
    EXPECT_EQ(swapped[0].field_text("shows"), "resume");
    // Wanted as shown: no call at all.
    menu.read_failures = {"must not be read"};
    swap_kill_resume_item(state, menu, "paused");
    EXPECT_TRUE(state.shown_paused);
}

TEST(TrayMenuItems, BothIdsOrNeitherAndFailuresWarnOncePerRunOfRetries) {
    log::ScopedCapture logs;
    auto items = tray_items(Locale::En, "Ready to connect");
    // Both "kill" and "resume" in the menu: the swap fails naming them, warns once.
    {
        Menu menu;
        menu.entries = {items.status, items.separator, items.show, items.kill, items.resume, items.quit};
        auto state = menu_of(items);
        state.wanted_paused = true;
        swap_kill_resume_item(state, menu, "paused");
        swap_kill_resume_item(state, menu, "retry");
        swap_kill_resume_item(state, menu, "retry");
        auto warned = logs->find(log::Level::Warn,
                                 "tray menu: kill/resume item not swapped: both kill and resume are in the menu; "
                                 "retried every 10 s");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field_text("wants"), "resume");
        EXPECT_FALSE(state.shown_paused);
        EXPECT_TRUE(state.swap_failing);
        // Once "kill" has gone by another hand, the next retry goes through.
        (void)menu.remove("kill");
        swap_kill_resume_item(state, menu, "retry");
        EXPECT_TRUE(state.shown_paused);
        EXPECT_FALSE(state.swap_failing);
        EXPECT_EQ(logs->count("tray menu: the kill/resume swap went through on retry"), 1u);
    }
    // Neither: each goes just above «Quit».
    {
        Menu menu;
        menu.entries = {items.status, items.separator, items.show, items.quit};
        auto state = menu_of(items);
        state.wanted_paused = true;
        swap_kill_resume_item(state, menu, "paused");
        EXPECT_EQ(menu.ids(), (std::vector<std::string>{"status", "-", "show", "resume", "quit"}));
        Menu bare;
        bare.entries = {items.status, items.separator, items.show, items.quit};
        auto live = menu_of(items);
        live.wanted_live = true;
        update_end_session_item(live, bare, "someone connected");
        EXPECT_EQ(bare.ids(), (std::vector<std::string>{"status", "-", "show", "end_session", "quit"}));
        Menu empty;
        auto none = menu_of(items);
        none.wanted_live = true;
        update_end_session_item(none, empty, "someone connected");
        EXPECT_EQ(empty.ids(), (std::vector<std::string>{"end_session"}));
    }
    logs->clear();
    // The shell refuses: kept as shown, one warning per run, "through on retry" after.
    {
        Menu menu;
        menu.entries = start_menu(items);
        auto state = menu_of(items);
        state.wanted_live = true;
        menu.read_failures = {"tray busy", "tray busy"};
        update_end_session_item(state, menu, "someone connected");
        update_end_session_item(state, menu, "retry");
        EXPECT_FALSE(state.end_session_shown);
        EXPECT_EQ(logs->count("tray menu: «Прервать сеанс» item not updated: menu not read: tray busy; retried every "
                              "10 s"),
                  1u);
        update_end_session_item(state, menu, "retry");
        EXPECT_TRUE(state.end_session_shown);
        EXPECT_EQ(logs->count("tray menu: «Прервать сеанс» went through on retry"), 1u);
        state.wanted_paused = true;
        menu.insert_failures = {"no room"};
        swap_kill_resume_item(state, menu, "paused");
        EXPECT_EQ(logs->count("tray menu: kill/resume item not swapped: resume not inserted at 4: no room; retried "
                              "every 10 s"),
                  1u);
        EXPECT_FALSE(state.shown_paused);
    }
}

}  // namespace
}  // namespace halvern::app::tray_status

// Durations in both languages, one journal entry as the page sees it, and
// the journal command's order.

#include <gtest/gtest.h>

#include "app/src/window/home/journal_view.hpp"
#include "base/json/reader.hpp"

namespace halvern::app::home {
namespace {

namespace journal = core::journal;

// Seconds are cut, not rounded: 3599 s is still 59 minutes. From one hour on the minutes have two
// digits, so 3900 s gives 1 and 05, and hours do not turn into days, so 90000 s gives 25. The
// parts are joined by no-break spaces, which an ordinary space in an expected text would not
// match.
TEST(DurationText, EdgesInBothLanguages) {
    const std::string nb = "\u00a0";
    struct Row {
        bool english;
        std::uint64_t s;
        std::string text;
    };
    const Row rows[] = {
        {true, 0, "under a minute"},       {true, 59, "under a minute"},
        {true, 60, "1" + nb + "min"},      {true, 3599, "59" + nb + "min"},
        {true, 3600, "1" + nb + "hr" + nb + "00" + nb + "min"},
        {false, 59, "меньше минуты"},       {false, 3900, "1" + nb + "ч" + nb + "05" + nb + "мин"},
        {true, 90000, "25" + nb + "hr" + nb + "00" + nb + "min"},
    };
    for (const auto& r : rows) EXPECT_EQ(duration_text(r.english, r.s), r.text) << r.s;
}

// User and name are fixed, so the tests vary only the id, the kind and the time; other fields are
// set on the result.
journal::Entry entry(std::string id, journal::EntryKind kind, std::int64_t at) {
    journal::Entry e;
    e.id = std::move(id);
    e.kind = kind;
    e.user = 42;
    e.name = "Anna";
    e.at = at;
    return e;
}

// Renders in English, which the expected durations rely on.
std::string view(const journal::Entry& e, bool live, std::int64_t now) {
    base::json::Writer w;
    write_journal_entry_view(w, e, live, true, now);
    return w.take();
}

TEST(JournalEntryView, SessionsDeclinedEntriesAndDevices) {
    constexpr std::int64_t now = 1'700'000'000'000;
    // Started 90,000 ms before now, which gives at_ms 1699999910000 and a duration of one whole
    // minute.
    auto live = entry("s1", journal::EntryKind::Session, now - 90'000);
    live.platform = "ios";
    live.reason = "kill_switch";  // a live session has no ending
    EXPECT_EQ(view(live, true, now),
              R"({"id":"s1","kind":"session","telegram_user_id":42,"name":"Anna","at_ms":1699999910000,"live":true,)"
              R"("duration":"1)" "\u00a0" R"(min","device":"iphone","ending":null,"game_only":false,"weak":false,"logs":true})");

    // Exactly seven days old (604,800,000 ms), and "logs" is expected to be false, where the live
    // session of 90 s has true.
    auto week = entry("s2", journal::EntryKind::Session, now - 604'800'000);
    week.end = week.at - 5;  // an end before its start lasts nothing
    week.reason = "kill_switch";
    auto v = base::json::parse(view(week, false, now));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("logs")->as_bool(), false);
    EXPECT_EQ(v->find("duration")->as_string(), "under a minute");
    // The same reason gave a null ending while the session was live; closed, it becomes "pc".
    EXPECT_EQ(v->find("ending")->as_string(), "pc");
    week.reason = "viewer_left";  // an end that needs no label
    EXPECT_TRUE(base::json::parse(view(week, false, now))->find("ending")->is_null());

    auto declined = entry("d", journal::EntryKind::DeclinedNoKey, now);
    declined.reason = "no key";
    // The view does not pass these on as they are: the kind "tablet" and the empty platform both
    // come out as null, and "endorse" becomes "endorsed".
    declined.trusted_device = core::trusted::TrustedDevice{"tablet", "", "endorse"};
    declined.party = "p1";
    EXPECT_EQ(view(declined, false, now),
              R"({"id":"d","kind":"declined_no_key","telegram_user_id":42,"name":"Anna","at_ms":1700000000000,)"
              R"("live":false,"duration":null,"device":null,"ending":null,"game_only":false,"weak":false,"logs":false,)"
              R"("trusted_device":{"kind":null,"platform":null,"source":"endorsed"},"declined_reason":"no key","party":"p1"})");
    auto granted = entry("g", journal::EntryKind::Granted, now);
    // A reason on a granted entry must not appear, and the key is left out altogether, not written
    // as null.
    granted.reason = "x";
    EXPECT_EQ(view(granted, false, now).find("declined_reason"), std::string::npos);
}

TEST(JournalCommand, LiveSessionsFirstThenClosedEntriesNewestFirstInAStableOrder) {
    auto j = journal::open_journal(std::nullopt, 0);
    {
        auto held = j->lock();
        // b and c share the time 30 and must keep this order, so a sort that is not stable could
        // fail the test; a, at 10, comes last.
        held.state().entries = {entry("a", journal::EntryKind::Granted, 10), entry("b", journal::EntryKind::Revoked, 30),
                                entry("c", journal::EntryKind::Paused, 30)};
        // At 5 this is the oldest entry of all, yet it is expected first because it is open.
        held.state().open_sessions.push_back({entry("live", journal::EntryKind::Session, 5), 0, 0, 0});
    }
    auto text = journal_json(*j, true, 100);
    auto v = base::json::parse(text);
    ASSERT_TRUE(v);
    std::vector<std::string> ids;
    for (const auto& e : v->find("entries")->as_array()) ids.push_back(e.find("id")->as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"live", "b", "c", "a"}));
    // Without entries the array is still there, empty.
    auto empty = journal::open_journal(std::nullopt, 0);
    EXPECT_EQ(journal_json(*empty, false, 0), R"({"entries":[]})");
}

// Each case pairs the asked language with the opposite UI locale where the word should win. "de"
// and no word at all fall back to the UI.
TEST(Language, RuAndEnChooseAnythingElseFollowsTheUi) {
    EXPECT_TRUE(english_for(std::string("en"), i18n::Locale::Ru));
    EXPECT_FALSE(english_for(std::string("ru"), i18n::Locale::En));
    EXPECT_TRUE(english_for(std::string("de"), i18n::Locale::En));
    EXPECT_FALSE(english_for(std::nullopt, i18n::Locale::Ru));
}

}  // namespace
}  // namespace halvern::app::home

#include "clipboard/text_access.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

#include <thread>

#include "base/log/capture_sink.hpp"

namespace halvern::clipboard {
namespace {

using Content = ClipboardContent;

// The routines on the sim directly, as the clipboard thread runs them.
struct TextAccess : ::testing::Test {
    base::ManualClock clock;
    base::rt::ManualTimers timers{clock};
    platform::SimClipboard sim;
};

std::u16string units(std::size_t n, char16_t u = u'a') { return std::u16string(n, u); }

TEST_F(TextAccess, ReadsTheTextBlockAsThePlatformHoldsIt) {
    struct Case {
        const char* name;
        std::u16string block;
        Content want;
    };
    const Case cases[] = {
        {"cut at the first NUL", std::u16string(u"ab\0cd\0", 6), {Content::Text{"ab"}}},
        {"unpaired surrogates", std::u16string(u"a\xD800" u"b\xDC00\0", 5), {Content::Text{"a\uFFFDb\uFFFD"}}},
        {"a pair", std::u16string(u"\xD83D\xDE00\0", 3), {Content::Text{"\U0001F600"}}},
        {"65,536 units and the NUL, whole", units(65'536) + u'\0', {Content::Text{std::string(65'536, 'a')}}},
        {"65,537 units and the NUL", units(65'537) + u'\0', {Content::TooLong{65'538}}},
        {"131,072 bytes without NUL, whole", units(65'536), {Content::Text{std::string(65'536, 'a')}}},
        {"131,074 bytes without NUL", units(65'537), {Content::TooLong{65'537}}},
        {"empty block", u"", {Content::Text{""}}},
    };
    for (const auto& c : cases) {
        sim.put_by_other(c.block);
        auto got = read_clipboard_text(sim, timers);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
        EXPECT_FALSE(sim.is_open()) << c.name;
    }
}

TEST_F(TextAccess, NoTextCountsTheFormats) {
    auto empty = read_clipboard_text(sim, timers);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Content{Content::NoText{0}}));
    sim.put_formats_by_other(3);
    log::ScopedCapture logs;
    auto image = read_clipboard_text(sim, timers);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, (Content{Content::NoText{3}}));
    auto line = logs->find(log::Level::Trace, "clipboard: read, no text to send");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(log::field_text(line[0].fields.at(0).value), "no text (3 formats)");
}

TEST_F(TextAccess, FailingStepsCloseTheClipboardAndSayWhich) {
    struct Case {
        platform::SimClipboard::Faults faults;
        bool write;
        std::string want;
    };
    const Case cases[] = {
        {{.text_block = "The handle is invalid."}, false, "GetClipboardData: The handle is invalid."},
        {{.lock_fails = true}, false, "GlobalLock of the clipboard's text failed"},
        {{.empty = "Access is denied."}, true, "EmptyClipboard: Access is denied."},
        {{.set_text = "Access is denied."}, true, "SetClipboardData: Access is denied."},
    };
    for (const auto& c : cases) {
        sim.put_by_other(std::u16string(u"old\0", 4));
        sim.set_faults(c.faults);
        log::ScopedCapture logs;
        if (c.write) {
            auto got = write_clipboard_text(sim, timers, std::u16string(u"new\0", 4));
            ASSERT_FALSE(got) << c.want;
            EXPECT_EQ(got.error().text(), c.want);
            EXPECT_EQ(logs->count("clipboard: not written: " + c.want), 1u);
            EXPECT_EQ(sim.text(), std::u16string(u"old\0", 4));
        } else {
            auto got = read_clipboard_text(sim, timers);
            ASSERT_FALSE(got) << c.want;
            EXPECT_EQ(got.error().text(), c.want);
            EXPECT_EQ(logs->count("clipboard: not read: " + c.want), 1u);
        }
        EXPECT_FALSE(sim.is_open()) << c.want;
    }
}

TEST_F(TextAccess, AFailedCloseIsOnlyLogged) {
    sim.put_by_other(std::u16string(u"x\0", 2));
    sim.set_faults({.close = "Thread does not have a clipboard open."});
    log::ScopedCapture logs;
    auto got = read_clipboard_text(sim, timers);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Content{Content::Text{"x"}}));
    EXPECT_EQ(logs->count("clipboard: not closed: Thread does not have a clipboard open."), 1u);
}

// Runs `work` on a thread while the test moves the clock through the pauses.
template <class Work>
auto with_pauses(base::rt::ManualTimers& timers, int pauses, Work work) {
    std::optional<decltype(work())> out;
    std::thread t([&] { out.emplace(work()); });
    for (int i = 0; i < pauses; ++i) {
        EXPECT_TRUE(timers.wait_armed(1));
        timers.advance(kOpenPause);
    }
    t.join();
    return std::move(*out);
}

TEST_F(TextAccess, AHolderThatNeverLetsGoGivesBusyAfterTwelveAttempts) {
    sim.hold(-1, "0xbeef");
    log::ScopedCapture logs;
    auto got = with_pauses(timers, 11, [&] { return read_clipboard_text(sim, timers); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (ClipboardError{ClipboardError::Busy{275, 12}}));
    EXPECT_EQ(got.error().text(), "the clipboard stayed open by another program (12 attempts over 275 ms)");
    EXPECT_EQ(sim.open_attempts(), 12);
    auto held = logs->find(log::Level::Debug, "clipboard: still held by another program: Access is denied. (0x80070005)");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(log::field_text(held[0].fields.at(2).value), "0xbeef");
}

TEST_F(TextAccess, AHolderThatLetsGoOnTheThirdAttempt) {
    sim.put_by_other(std::u16string(u"hi\0", 3));
    sim.hold(2);
    log::ScopedCapture logs;
    auto got = with_pauses(timers, 2, [&] { return write_clipboard_text(sim, timers, std::u16string(u"yo\0", 3)); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sim.sequence_number());
    EXPECT_EQ(sim.text(), std::u16string(u"yo\0", 3));
    auto line = logs->find(log::Level::Debug, "clipboard: opened once another program let it go");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(log::field_text(line[0].fields.at(0).value), "3");
    EXPECT_EQ(log::field_text(line[0].fields.at(1).value), "50");
}

TEST(ClipboardUnits, Utf8ToUtf16AndSummaries) {
    EXPECT_EQ(base::utf8_to_utf16("a\u00e9\U0001F600"), std::u16string(u"a\u00e9\xD83D\xDE00"));
    EXPECT_EQ(base::utf8_to_utf16(""), u"");
    EXPECT_EQ(clipboard_content_summary({Content::Text{"abc"}}), "text of 3 bytes");
    EXPECT_EQ(clipboard_content_summary({Content::TooLong{70'000}}), "text of 70000 UTF-16 units");
}

}  // namespace
}  // namespace halvern::clipboard

#include "core/session/session/input_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/log/capture_sink.hpp"
#include "core/session/session/tests/recording_injector.hpp"

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
namespace in = protocol::input;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Path {
    base::Instant t0 = std::chrono::steady_clock::now();
    std::shared_ptr<testing::RecordingInjector> injector = std::make_shared<testing::RecordingInjector>();
    input_session::SharedInputSession input =
        std::make_shared<input_session::InputSession>(injector, std::nullopt, nullptr, nullptr);
    std::shared_ptr<encode::PipelineGauges> cell = std::make_shared<encode::PipelineGauges>();
    std::pair<base::rt::Sender<clipboard::ClipboardInput>, base::rt::Receiver<clipboard::ClipboardInput>> clip =
        base::rt::channel<clipboard::ClipboardInput>(1);
    InputPath path{parts(), t0};

    InputPathParts parts() {
        InputPathParts p;
        p.session = "s1";
        p.input = input;
        p.pointer_evidence = cell;
        p.clipboard = clip.first;
        p.reference = t0;
        return p;
    }
    bool send(std::string_view text, base::Duration at = 0s) { return path.on_message(bytes_of(text), t0 + at); }
};

TEST(InputContract, RefusalsNameTheKindAndTheRuleBroken) {
    const std::string code32(32, 'A');
    std::string astral16;
    for (int i = 0; i < 16; ++i) astral16 += "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    struct Case {
        std::string text;
        std::optional<std::string_view> reason_starts;  // none: the message passes
    };
    const Case cases[] = {
        {R"({"t":"k","code":"KeyA","d":2})", "k: k: d is 1 (down) or 0 (up)"},
        {R"({"t":"k","code":")" + code32 + R"(","d":1})", std::nullopt},
        {R"({"t":"k","code":")" + code32 + R"(A","d":1})", "k: k: code and key are at most 32 UTF-16 units each"},
        {R"({"t":"k","code":"KeyA","key":")" + astral16 + R"(","d":1})", std::nullopt},
        {R"({"t":"r","dx":1,"dy":1,"x":0.5})", "r: r: x and y come together or not at all"},
        {R"({"t":"r","dx":1,"dy":1,"x":1.0,"y":0})", std::nullopt},
        {R"({"t":"r","dx":1,"dy":1,"x":1.0001,"y":0})", "r: r: x and y are fractions of the screen, in [0, 1]"},
        {R"({"t":"vis","hidden":true,"why":")" + std::string(32, 'w') + R"("})", std::nullopt},
        {R"({"t":"vis","hidden":true,"why":")" + std::string(33, 'w') + R"("})", "vis: vis: why is at most 32 characters"},
        {"{}", "?: "},
        {"not json", "?: "},
        {R"({"t":"m","x":0.5,"y":0.5} trailing)", "?: "},
    };
    for (const Case& c : cases) {
        auto read = read_input_message(c.text);
        if (!c.reason_starts) {
            EXPECT_TRUE(read) << c.text << ": " << (read ? "" : read.error());
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_TRUE(read.error().starts_with(*c.reason_starts)) << c.text << " gave " << read.error();
        }
    }
}

TEST(InputContract, OversizedMalformedAndLongTextAreCountedAndSaidOnce) {
    log::ScopedCapture logs;
    Path p;
    std::string move = R"({"t":"m","x":0.5,"y":0.5})";
    std::string exactly = move + std::string(kMaxInputBytes - move.size(), ' ');
    EXPECT_TRUE(p.send(exactly));
    EXPECT_EQ(p.injector->taken().size(), 1u);
    EXPECT_TRUE(p.send(exactly + " "));
    EXPECT_TRUE(p.send(exactly + " "));
    auto oversized = logs->find(log::Level::Warn,
                                "input message longer than any the contract allows: dropped unread (the rest of this "
                                "session are counted in the input line)");
    ASSERT_EQ(oversized.size(), 1u);
    EXPECT_EQ(oversized[0].field_text("bytes"), "4097");
    EXPECT_EQ(oversized[0].field_text("max"), "4096");

    EXPECT_TRUE(p.send(move + " x"));
    EXPECT_TRUE(p.send(move + " y"));
    EXPECT_TRUE(p.path.on_message(std::vector<std::uint8_t>{0x7b, 0xff, 0x7d}, p.t0));
    EXPECT_EQ(logs->containing("malformed input message dropped: ").size(), 1u);

    EXPECT_TRUE(p.send(R"({"t":"text","text":")" + std::string(1025, 'a') + R"("})"));
    EXPECT_TRUE(p.send(R"({"t":"text","text":")" + std::string(1025, 'a') + R"("})"));
    EXPECT_EQ(logs->containing("text input longer than any viewer sends").size(), 1u);
    EXPECT_TRUE(p.injector->taken().empty());

    const auto& t = p.path.tallies();
    EXPECT_EQ(t.oversized, 2u);
    EXPECT_EQ(t.malformed, 3u);
    EXPECT_EQ(t.text_too_long, 2u);
    EXPECT_EQ(t.applied.injected, 1u);
}

// The contract's messages are text: a binary message is refused as
// malformed whatever it holds, and traced at most once a second.
TEST(InputContract, ABinaryMessageIsRefusedUnreadWithATraceASecond) {
    log::ScopedCapture logs;
    Path p;
    const std::string press = R"({"t":"k","code":"KeyA","d":1})";
    const std::string_view traced = "binary input message dropped unread: the input contract takes text messages";
    struct Row {
        base::Duration at;
        bool binary;
        std::size_t traces;    // trace lines so far
        std::size_t injected;  // events this message injected
    };
    const Row rows[] = {
        {0ms, true, 1, 0},  {10ms, true, 1, 0},  {999ms, true, 1, 0}, {1000ms, true, 2, 0},
        {1001ms, false, 2, 1}, {1500ms, true, 2, 0}, {2000ms, true, 3, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(base::to_ms(row.at));
        EXPECT_TRUE(p.path.on_message(bytes_of(press), p.t0 + row.at, row.binary));
        EXPECT_EQ(logs->find(log::Level::Trace, traced).size(), row.traces);
        EXPECT_EQ(p.injector->taken().size(), row.injected);
    }
    EXPECT_EQ(logs->find(log::Level::Trace, traced)[1].field_text("untraced"), "2");
    EXPECT_EQ(p.path.tallies().malformed, 6u);
    EXPECT_EQ(logs->containing("malformed input message dropped: a binary message (the contract takes text)").size(),
              1u);
}

TEST(InputContract, RefusedVisWarnsOnceAndLeavesTheHoldAlone) {
    log::ScopedCapture logs;
    Path p;
    const std::string bad = R"({"t":"vis","hidden":true,"why":")" + std::string(33, 'w') + R"("})";
    EXPECT_TRUE(p.send(bad));
    EXPECT_TRUE(p.send(bad));
    EXPECT_EQ(logs->containing("viewer vis refused by the parser (vis: ").size(), 1u);
    EXPECT_EQ(p.path.tallies().malformed, 2u);
}

TEST(InputWindow, LineOnlyForACountedWindowAndCountsStartAgain) {
    log::ScopedCapture logs;
    Path p;
    EXPECT_TRUE(p.send("nope", 1s));
    ASSERT_TRUE(p.path.tallies().window_start);
    input_window_summary(p.path.tallies(), "s1", p.t0 + 11s);
    auto line = logs->find(log::Level::Debug, "input");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("malformed"), "1");
    EXPECT_EQ(line[0].field_text("injected"), "0");
    EXPECT_EQ(line[0].field_text("window_s"), "10");
    EXPECT_EQ(p.path.tallies().malformed, 0u);
    EXPECT_FALSE(p.path.tallies().window_start);
    // A window with nothing counted says nothing.
    p.path.tallies().window_start = p.t0 + 12s;
    input_window_summary(p.path.tallies(), "s1", p.t0 + 30s);
    EXPECT_EQ(logs->find(log::Level::Debug, "input").size(), 1u);
    EXPECT_FALSE(p.path.tallies().window_start);
}

TEST(InputPath, QualityPinsTable) {
    struct Case {
        std::string_view q;
        std::optional<std::uint32_t> pin;
    };
    for (const Case& c : {Case{"720", 720}, Case{"+1080", 1080}, Case{"auto", 0}, Case{"719", std::nullopt},
                          Case{"", std::nullopt}, Case{"99999999999", std::nullopt}, Case{"360x", std::nullopt}}) {
        EXPECT_EQ(parse_quality_pin(c.q), c.pin) << c.q;
    }
    log::ScopedCapture logs;
    Path p;
    EXPECT_TRUE(p.send(R"({"t":"q","q":"720"})"));
    EXPECT_EQ(p.path.parts().quality_pin->load(), 720);
    EXPECT_EQ(logs->find(log::Level::Info, "viewer set quality").at(0).field_text("pinned"), "720");
    EXPECT_TRUE(p.send(R"({"t":"q","q":"719"})"));
    EXPECT_EQ(p.path.parts().quality_pin->load(), 720);
    EXPECT_EQ(logs->count("unknown quality 719"), 1u);
    EXPECT_TRUE(p.send(R"({"t":"q","q":"auto"})"));
    EXPECT_EQ(p.path.parts().quality_pin->load(), 0);
    EXPECT_EQ(logs->find(log::Level::Info, "viewer set quality").at(1).field_text("pinned"), "none");
}

TEST(InputPath, PointerMovesCountOnlyWhenThePositionMoves) {
    Path p;
    EXPECT_TRUE(p.send(R"({"t":"m","x":0.5,"y":0.5})"));
    EXPECT_TRUE(p.send(R"({"t":"m","x":0.5005,"y":0.5})"));
    EXPECT_EQ(p.cell->pointer_moves.load(), 1u);
    EXPECT_TRUE(p.send(R"({"t":"m","x":0.6,"y":0.5})"));
    EXPECT_EQ(p.cell->pointer_moves.load(), 2u);
    EXPECT_FALSE(p.path.take_release_all());
    EXPECT_TRUE(p.send(R"({"t":"ra"})"));
    EXPECT_TRUE(p.path.take_release_all());
}

TEST(InputPath, LatencyReportsAreClampedIntoTenths) {
    struct Case {
        double jbuf, jitter;
        std::uint32_t jbuf_tenths, jitter_tenths;
        bool out_of_range;
    };
    const Case cases[] = {
        {12.5, 3.0, 125, 30, false},
        {10, 70000, 100, 600000, true},
        {-4, 1, 0, 10, true},
        {std::nan(""), 1, 0, 10, true},
    };
    for (const Case& c : cases) {
        log::ScopedCapture logs;
        control::ControlInputs cells;
        note_viewer_latency(cells, c.jbuf, c.jitter, 7, "s1");
        EXPECT_EQ(cells.viewer_jbuf_tenths_ms.load(), c.jbuf_tenths) << c.jbuf;
        EXPECT_EQ(cells.jitter_tenths_ms.load(), c.jitter_tenths) << c.jitter;
        EXPECT_EQ(cells.viewer_frames.load(), 7u);
        EXPECT_EQ(logs->count("viewer latency report out of range; clamped"), c.out_of_range ? 1u : 0u) << c.jbuf;
    }
}

TEST(InputPath, ClipboardMessagesAreOfferedAndDroppedWhenBehind) {
    log::ScopedCapture logs;
    Path p;
    EXPECT_TRUE(p.send(R"({"t":"cb_sync","on":true})"));
    EXPECT_TRUE(p.send(R"({"t":"cb_sync","on":false})"));
    EXPECT_EQ(logs->count("clipboard: a viewer's message dropped: the clipboard task is behind"), 1u);
    auto first = p.clip.second.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::get<clipboard::ClipboardInput::Sync>(first->what).on);
    { auto gone = std::move(p.clip.second); }
    EXPECT_TRUE(p.send(R"({"t":"cb_sync","on":true})"));
    EXPECT_EQ(logs->count("clipboard: a viewer's message dropped: the clipboard task has ended"), 1u);
}

TEST(InputPath, ARefusedSessionEndsThePathAndInjectsNothing) {
    Path p;
    EXPECT_TRUE(p.send(R"({"t":"d","b":0})"));
    EXPECT_EQ(p.injector->taken().size(), 1u);
    input_session::mark_input_refused(*p.input, "test");
    EXPECT_FALSE(p.send(R"({"t":"d","b":1})"));
    EXPECT_TRUE(p.injector->taken().empty());
    // What is not input goes on being handled.
    EXPECT_TRUE(p.send(R"({"t":"q","q":"auto"})"));
}

}  // namespace
}  // namespace halvern::core::session

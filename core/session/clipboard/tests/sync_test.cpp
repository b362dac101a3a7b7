/*
 * Runs the clipboard task on a manual runtime against a fake clipboard and a fake peer, then
 * checks the messages sent, the texts written, the reads made and the log lines. Session wires
 * these together, and its helpers push one input and settle before returning, so a test can check
 * results on the next line. Time-driven behaviour is reached with sim.advance. The last test needs
 * no task and checks only how a message is forwarded into a full or closed channel.
 */
#include "core/session/clipboard/sync.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::core::clipboard {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
using halvern::clipboard::ClipboardContent;
using halvern::clipboard::ClipboardError;
using protocol::ClipboardChunk;
using protocol::PcClipboard;

// The process's clipboard as the task sees it: scripted reads, recorded
// writes, and change numbers like the clipboard thread's.
struct FakeService final : halvern::clipboard::ClipboardService {
    // The attempt is counted before the scripted error is looked at, so subscribes includes failed
    // tries.
    std::expected<halvern::clipboard::ChangeReceiver, std::string> subscribe_changes() override {
        std::lock_guard lock(mutex);
        ++subscribes;
        if (subscribe_error) return std::unexpected(*subscribe_error);
        return changes.subscribe();
    }
    // Failed reads count too, so an expectation of zero reads proves that the task did not even
    // try to look at the clipboard.
    std::expected<ClipboardContent, ClipboardError> read_text() override {
        std::lock_guard lock(mutex);
        ++reads;
        if (read_error) return std::unexpected(*read_error);
        return content;
    }
    // A scripted failure returns before anything changes: no recorded text, no new content and no
    // change number.
    std::expected<std::uint32_t, ClipboardError> write_text(std::string_view text) override {
        std::lock_guard lock(mutex);
        if (write_error) return std::unexpected(*write_error);
        written.emplace_back(text);
        content = ClipboardContent{ClipboardContent::Text{std::string(text)}};
        // The notice goes out before the caller has the number, so the task finds it waiting once
        // the write completes and must match it by value.
        changes.send(++seq);  // the clipboard's own notice of this write
        return seq;
    }
    // Another program puts a text on the clipboard.
    void put(std::string text) {
        std::lock_guard lock(mutex);
        content = ClipboardContent{ClipboardContent::Text{std::move(text)}};
        changes.send(++seq);
    }

    // Writes run on the pool's threads while the test's thread may call put, so content, seq and
    // the notice have to change together under this lock.
    std::mutex mutex;
    rt::Broadcast<std::uint32_t> changes{16};
    ClipboardContent content{ClipboardContent::NoText{0}};
    // Incremented before use, so the first change carries 101.
    std::uint32_t seq = 100;
    std::optional<std::string> subscribe_error;
    std::optional<ClipboardError> read_error;
    std::optional<ClipboardError> write_error;
    std::vector<std::string> written;
    int subscribes = 0;
    int reads = 0;
};

// Records what the task sends, along with whether each text could still be taken back. Once ended
// is set, sends report false and record nothing, which is how the task learns that the peer is
// gone.
struct FakePeer final : ClipboardPeer {
    rt::Awaitable<bool> send_reliable(std::vector<std::string> texts, bool revocable) override {
        if (ended) co_return false;
        for (auto& t : texts) sent.push_back({std::move(t), revocable});
        co_return true;
    }
    rt::Awaitable<bool> revoke_reliable() override {
        // Counted even after the peer has ended; only the returned value tells the two cases
        // apart.
        ++revokes;
        co_return !ended;
    }
    struct Sent {
        std::string text;
        bool revocable;
    };
    std::vector<Sent> sent;
    int revokes = 0;
    bool ended = false;
};

// Expectations go through the same encoder as the task's messages, so the tests pin which message
// is sent and with what fields, not the JSON spelling. The encoder's result is dereferenced
// unchecked, so only messages that encode may be passed.
std::string text_of(const protocol::AgentDataMessage& m) { return *protocol::encode_agent_data_message(m); }
std::string state_text(bool on, PcClipboard pc) { return text_of(protocol::agent::ClipboardState{on, pc}); }
std::string ack_text(std::uint32_t id, bool ok, std::optional<protocol::ClipboardAckWhy> why = std::nullopt) {
    return text_of(protocol::agent::ClipboardAck{id, ok, why});
}

// One running clipboard task with all it touches. Passing false first leaves it without a
// clipboard service; passing false second starts it in game-only mode.
struct Session {
    explicit Session(bool with_service = true, bool primary = true) : primary_monitor(primary) {
        if (!with_service) service.reset();
        auto [tx, rx] = rt::channel<ClipboardInput>(kInboundCapacity);
        inbound = std::move(tx);
        // The callback captures this, so a Session must stay at one address for as long as the
        // task lives.
        auto state = new_clipboard_session("s1", service, [this] { return primary_monitor.load(); }, peer,
                                           sim.blocking(), sim.timers());
        task.emplace(sim.spawn("clipboard", run_clipboard_sync(std::move(state), std::move(rx), over, 7)));
        settle();
    }
    // Closing the channel makes the task end, and settling lets it do so while the service, the
    // peer and the flag read by the callback still exist.
    ~Session() {
        inbound.close();
        settle();
    }

    // Runs until the task waits on something only the test or the clock can
    // give (blocking jobs on the pool's threads included).
    void settle() {
        // Two quiet passes in a row are required. A pool job can finish after run_until_idle found
        // nothing and before busy is read; that pass looks quiet although a continuation has just
        // been queued. The next pass runs it and sets the count back to 0.
        for (int quiet = 0; quiet < 2;) {
            const bool ran = sim.run_until_idle() != 0;
            const bool jobs = sim.blocking().busy() != 0;
            quiet = ran || jobs ? 0 : quiet + 1;
            // Pool jobs run on real threads, which the manual clock does not drive, so this waits
            // in real time.
            if (jobs) std::this_thread::sleep_for(100us);
        }
    }
    void sync(bool on) {
        inbound.try_send(ClipboardInput{ClipboardInput::Sync{on}});
        settle();
    }
    void chunk(std::uint32_t id, std::uint32_t i, std::uint32_t n, std::string text) {
        inbound.try_send(ClipboardInput{ClipboardChunk{id, i, n, std::move(text)}});
        settle();
    }
    // Needs a service, so it must not be called on a Session built without one.
    void put(std::string text) {
        service->put(std::move(text));
        settle();
    }
    std::vector<std::string> sent_texts() const {
        std::vector<std::string> out;
        for (const auto& s : peer->sent) out.push_back(s.text);
        return out;
    }
    bool ended() { return task->try_join().has_value(); }

    // Declared first and so destroyed last, which keeps the capture in place while the runtime and
    // the task are torn down.
    log::ScopedCapture logs;
    rt::ManualRuntime sim;
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
    std::atomic<bool> primary_monitor;
    std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);
    // Only a placeholder: the constructor replaces it with the sender whose receiver the task
    // holds.
    rt::Sender<ClipboardInput> inbound = rt::channel<ClipboardInput>(1).first;
    std::optional<rt::JoinHandle<void>> task;
};

// Sync starts off, so nothing may be sent or read before the viewer asks. The first chunk of text
// 5 is answered with Off and its id remembered; the second finds the same id and gets no answer.
TEST(ClipboardSync, AViewerThatNeverTurnsSyncOnIsToldNothingAndItsTextsAreRefusedOnce) {
    Session s;
    s.sim.advance(3s);
    s.put("pc text");
    s.sim.advance(1s);
    EXPECT_TRUE(s.peer->sent.empty());
    s.chunk(5, 0, 2, "ab");
    s.chunk(5, 1, 2, "cd");  // the same refused text: not answered again
    EXPECT_EQ(s.sent_texts(), (std::vector<std::string>{ack_text(5, false, protocol::ClipboardAckWhy::Off)}));
    EXPECT_TRUE(s.service->written.empty());
    EXPECT_EQ(s.service->reads, 0);
}

// A repeated cb_sync must still get its own state message, or the viewer would wait for an answer,
// but it must not open a second subscription.
TEST(ClipboardSync, EverySyncIsAnsweredAndWatchingStartsOnceWithoutReadingWhatIsThere) {
    Session s;
    s.put("already there");
    s.sync(true);
    s.sync(true);
    EXPECT_EQ(s.sent_texts(),
              (std::vector<std::string>{state_text(true, PcClipboard::Ready), state_text(true, PcClipboard::Ready)}));
    EXPECT_EQ(s.service->subscribes, 1);
    EXPECT_EQ(s.logs->count("clipboard: watching starts; changes from now on go to the viewer, never what is on the "
                            "clipboard now"),
              1u);
    EXPECT_EQ(s.logs->count("clipboard: the viewer turned on sync; answered (both ways)"), 2u);
    EXPECT_EQ(s.service->reads, 0);

    // A later change goes to the viewer as one revocable "cb_pc".
    s.put("a\nb");
    ASSERT_EQ(s.peer->sent.size(), 3u);
    // PC texts are numbered from 0, separately from the ids the viewer chooses, and their line
    // ends cross unchanged.
    EXPECT_EQ(s.peer->sent[2].text, text_of(ClipboardChunk{0, 0, 1, "a\nb"}));
    EXPECT_TRUE(s.peer->sent[2].revocable);

    s.sync(false);
    EXPECT_EQ(s.peer->sent.back().text, state_text(false, PcClipboard::Ready));
    EXPECT_EQ(s.peer->revokes, 1);  // what may still be queued of the last text is taken back
    s.put("after off");
    // The single read is the one for the earlier change; the change made after sync went off adds
    // none.
    EXPECT_EQ(s.service->reads, 1);
}

// The bare LF in the first chunk gains a CR, while the CR LF pair in the second stays as it is, so
// six bytes received become seven written.
TEST(ClipboardSync, AViewersTextIsJoinedWrittenWithWindowsLineEndsAndNeverSentBack) {
    Session s;
    s.sync(true);
    s.chunk(1, 0, 2, "a\nb");
    s.chunk(1, 1, 2, "\r\nc");
    ASSERT_EQ(s.service->written, (std::vector<std::string>{"a\r\nb\r\nc"}));
    EXPECT_EQ(s.peer->sent.back().text, ack_text(1, true));
    auto answered = s.logs->find(log::Level::Debug, "clipboard: the viewer's text answered");
    ASSERT_EQ(answered.size(), 1u);
    // Its own change notice is recognised, and the same text put by another
    // program later is the one that last crossed.
    const std::size_t before = s.peer->sent.size();
    // This text has a bare LF where the written one has CR LF, yet it counts as the same text: a
    // difference in line ends alone must not send it back to the viewer.
    s.put("a\nb\r\nc");
    EXPECT_EQ(s.peer->sent.size(), before);
    EXPECT_EQ(s.logs->count("clipboard: the change is this session's own write; not sent back"), 1u);
    EXPECT_EQ(s.logs->count("clipboard: the PC's text is the one that last crossed; not sent again"), 1u);
}

// Each case lists the chunks sent, the answers expected and the texts that reach the clipboard. A
// refused text gets one answer however many of its chunks follow, and a text replaced by a newer
// one gets none.
TEST(ClipboardSync, ChunkRulesAnswerEachTextOnce) {
    using Why = protocol::ClipboardAckWhy;
    struct Chunk {
        std::uint32_t id, i, n;
        std::string text;
    };
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<std::string> answers;
        std::vector<std::string> written;
    };
    const std::string big(4096, 'x');
    // In the out-of-order case the assembly expects i=1 but receives 2, so text 9 is refused; the
    // late i=1 then matches the refused id and stays silent. In the restart case i=0 clears the
    // refusal of text 10, so the same id can be joined and acknowledged after all.
    const std::vector<Case> cases = {
        {"three in order", {{1, 0, 3, "a"}, {1, 1, 3, "b"}, {1, 2, 3, "c"}}, {ack_text(1, true)}, {"abc"}},
        {"no start", {{2, 1, 3, "b"}, {2, 2, 3, "c"}}, {ack_text(2, false, Why::Malformed)}, {}},
        {"a new text drops the old unanswered", {{3, 0, 2, "a"}, {4, 0, 1, "z"}}, {ack_text(4, true)}, {"z"}},
        {"n over 128", {{5, 0, 129, "a"}}, {ack_text(5, false, Why::Malformed)}, {}},
        {"i equal to n", {{6, 2, 2, "a"}}, {ack_text(6, false, Why::Malformed)}, {}},
        {"a chunk of 4096 bytes", {{7, 0, 1, big}}, {ack_text(7, true)}, {big}},
        {"a chunk of 4097 bytes", {{8, 0, 1, big + "x"}}, {ack_text(8, false, Why::Malformed)}, {}},
        {"out of order", {{9, 0, 3, "a"}, {9, 2, 3, "c"}, {9, 1, 3, "b"}}, {ack_text(9, false, Why::Malformed)}, {}},
        {"restarted after a refusal", {{10, 1, 2, "b"}, {10, 0, 2, "a"}, {10, 1, 2, "b"}},
         {ack_text(10, false, Why::Malformed), ack_text(10, true)}, {"ab"}},
    };
    for (const auto& c : cases) {
        // A fresh session for each case keeps a refused id or a half-joined text from leaking into
        // the next one.
        Session s;
        s.sync(true);
        for (const auto& ch : c.chunks) s.chunk(ch.id, ch.i, ch.n, ch.text);
        auto sent = s.sent_texts();
        sent.erase(sent.begin());  // the answer to cb_sync
        EXPECT_EQ(sent, c.answers) << c.name;
        EXPECT_EQ(s.service->written, c.written) << c.name;
    }
}

TEST(ClipboardSync, AJoinedTextOverTheLimitIsRefusedTooLargeOnce) {
    Session s;
    s.sync(true);
    const std::string piece(4096, 'y');
    // Sixteen pieces of 4096 bytes fill the limit exactly and are all kept, since only a total
    // above it is refused.
    for (std::uint32_t i = 0; i < 16; ++i) s.chunk(1, i, 17, piece);  // 65,536 bytes so far
    // One more byte makes 65,537, so the text is dropped here although this is its announced last
    // chunk.
    s.chunk(1, 16, 17, "!");
    s.chunk(1, 16, 17, "!");  // later chunks of the refused text only trace
    auto sent = s.sent_texts();
    EXPECT_EQ(sent.back(), ack_text(1, false, protocol::ClipboardAckWhy::TooLarge));
    // One state message and one refusal; the repeated chunk added nothing.
    EXPECT_EQ(sent.size(), 2u);

    for (std::uint32_t i = 0; i < 16; ++i) s.chunk(2, i, 16, piece);  // exactly 65,536 bytes
    ASSERT_EQ(s.service->written.size(), 1u);
    EXPECT_EQ(s.service->written[0].size(), 65'536u);
}

// Game-only mode is one-way: sync is reported as on with ToPcOnly, writes go through, and PC
// changes are never read.
TEST(ClipboardSync, GameOnlyModeWritesTheViewersTextButNeverWatches) {
    Session s(true, false);
    s.sync(true);
    EXPECT_EQ(s.sent_texts(), (std::vector<std::string>{state_text(true, PcClipboard::ToPcOnly)}));
    EXPECT_EQ(s.logs->count("clipboard: the viewer turned on sync; answered (towards the PC only: game-only mode)"),
              1u);
    EXPECT_EQ(s.logs->count("clipboard: the clipboard's listener is up (it writes the viewer's text); its changes "
                            "are not watched in game-only mode"),
              1u);
    s.chunk(1, 0, 1, "to the PC");
    EXPECT_EQ(s.service->written, (std::vector<std::string>{"to the PC"}));
    EXPECT_EQ(s.logs
                  ->find(log::Level::Debug,
                         "clipboard: the viewer's text is on the PC's clipboard (game-only mode: towards the PC only); "
                         "answered (the viewer's held V press goes on it)")
                  .size(),
              1u);
    s.put("not for the viewer");
    // Passes the once-a-second check twice, to show that it does not start watching while the mode
    // is unchanged.
    s.sim.advance(2s);
    EXPECT_EQ(s.service->reads, 0);
}

// No input arrives around the flips, so only the task's own periodic check can find them.
TEST(ClipboardSync, AGameOnlyFlipIsFoundWithinASecondAndStopsAndResumesWatching) {
    Session s;
    s.sync(true);
    s.put("first");
    ASSERT_EQ(s.peer->sent.size(), 2u);

    s.primary_monitor = false;
    s.sim.advance(1s);
    EXPECT_EQ(s.peer->sent.back().text, state_text(true, PcClipboard::ToPcOnly));
    // The text sent before the flip may still be queued, so leaving Ready takes it back just as
    // turning sync off does.
    EXPECT_EQ(s.peer->revokes, 1);
    EXPECT_EQ(s.logs->count("clipboard: watching stops; the PC's clipboard is not read for this session"), 1u);
    // Arrives while nothing is watched; it is neither read now nor sent when watching resumes.
    s.put("while game-only");
    EXPECT_EQ(s.service->reads, 1);

    s.primary_monitor = true;
    s.sim.advance(1s);
    EXPECT_EQ(s.peer->sent.back().text, state_text(true, PcClipboard::Ready));
    EXPECT_EQ(s.service->reads, 1);  // what is on the clipboard now is not sent
    s.put("second");
    // The id is 1 because the text put during game-only mode used none.
    EXPECT_EQ(s.peer->sent.back().text, text_of(ClipboardChunk{1, 0, 1, "second"}));
}

TEST(ClipboardSync, AStoppedListenerMakesSyncUnavailableUntilTheViewerTriesAgain) {
    Session s;
    s.sync(true);
    // Closing the broadcast stands for a clipboard listener that stopped by itself.
    s.service->changes.close();
    s.settle();
    EXPECT_EQ(s.peer->sent.back().text, state_text(false, PcClipboard::Unavailable));
    s.chunk(3, 0, 1, "x");
    // The viewer still wants sync, so the reason is Failed and not Off.
    EXPECT_EQ(s.peer->sent.back().text, ack_text(3, false, protocol::ClipboardAckWhy::Failed));

    // Set before the next cb_sync, because turning sync on again is what makes the task subscribe
    // anew; this time the attempt itself fails.
    s.service->subscribe_error = "the clipboard thread did not start";
    s.sync(true);
    EXPECT_EQ(s.logs->count("clipboard: watching is tried again"), 1u);
    EXPECT_EQ(s.logs->count("clipboard: this PC's clipboard cannot be watched (the clipboard thread did not "
                            "start); sync is unavailable"),
              1u);
    EXPECT_EQ(s.peer->sent.back().text, state_text(false, PcClipboard::Unavailable));
}

// With no service there is nothing to subscribe to, so turning sync on must not log a retry, and a
// text is refused as Failed because the viewer did ask for sync.
TEST(ClipboardSync, WithoutAServiceEverythingIsAnsweredUnavailable) {
    Session s(false);
    s.sync(true);
    EXPECT_EQ(s.sent_texts(), (std::vector<std::string>{state_text(false, PcClipboard::Unavailable)}));
    EXPECT_EQ(s.logs->count("clipboard: the viewer turned on sync; answered (off: the clipboard cannot be reached)"),
              1u);
    EXPECT_EQ(s.logs->count("clipboard: watching is tried again"), 0u);
    s.chunk(1, 0, 1, "x");
    EXPECT_EQ(s.peer->sent.back().text, ack_text(1, false, protocol::ClipboardAckWhy::Failed));
}

TEST(ClipboardSync, PcTextsOverTheLimitOrWithoutTextAreSkippedAndUseNoId) {
    Session s;
    s.sync(true);
    // One byte over the limit, which is inclusive in this direction too.
    s.put(std::string(65'537, 'a'));
    EXPECT_EQ(s.logs->count("clipboard: the PC's text is over the limit; not sent"), 1u);
    {
        // Sets the content and announces it under one lock, as put does, so a read cannot fall
        // between the two.
        std::lock_guard lock(s.service->mutex);
        s.service->content = ClipboardContent{ClipboardContent::NoText{2}};
        s.service->changes.send(++s.service->seq);
    }
    s.settle();
    EXPECT_EQ(s.logs->count("clipboard: the PC's clipboard holds no text (an image, files); nothing sent"), 1u);
    // The first number is the time spent in milliseconds and the second the attempts, as the log
    // line expected below shows.
    s.service->read_error = ClipboardError{ClipboardError::Busy{275, 12}};
    s.put("busy");
    EXPECT_EQ(s.logs->count("clipboard: the PC's clipboard was not read: the clipboard stayed open by another "
                            "program (12 attempts over 275 ms)"),
              1u);
    s.service->read_error.reset();
    // Exactly at the limit, so it is sent: 16 chunks of 4000 bytes carry 64,000 and a seventeenth
    // the remaining 1536.
    s.put(std::string(65'536, 'b'));
    ASSERT_GE(s.peer->sent.size(), 2u);
    // Id 0 shows that the three skipped changes before it used up no number.
    EXPECT_EQ(s.peer->sent[1].text, text_of(ClipboardChunk{0, 0, 17, std::string(4000, 'b')}));
    EXPECT_EQ(s.peer->sent.size(), 1u + 17u);
}

// A write that the clipboard rejects must still be answered, so the viewer is not left waiting for
// its text; the clipboard's own error goes only to the log.
TEST(ClipboardSync, AFailedWriteIsAnsweredFailed) {
    Session s;
    s.sync(true);
    s.service->write_error = ClipboardError::failed("SetClipboardData: access denied");
    s.chunk(1, 0, 1, "x");
    EXPECT_EQ(s.peer->sent.back().text, ack_text(1, false, protocol::ClipboardAckWhy::Failed));
    EXPECT_EQ(s.logs->count("clipboard: the viewer's text was not written: SetClipboardData: access denied"), 1u);
}

// A failed send does not end the task. It ends when the session's flag is set or when its input
// channel closes.
TEST(ClipboardSync, AnEndedPeerOnlyLogsAndTheTaskEndsOnEitherSignal) {
    {
        Session s;
        s.peer->ended = true;
        s.sync(true);
        EXPECT_EQ(s.logs->count("clipboard: not sent, the peer has ended"), 1u);
        s.over->store(true);
        // Setting the flag wakes nobody; the task sees it at its next periodic check, so the clock
        // has to move first.
        EXPECT_FALSE(s.ended());
        s.sim.advance(1s);
        EXPECT_TRUE(s.ended());
        auto end = s.logs->find(log::Level::Debug,
                                "clipboard: the session's task ends; nothing more is read or written for it");
        ASSERT_EQ(end.size(), 1u);
    }
    {
        Session s;
        // Closing the channel wakes the task directly, so here it ends without any advance of the
        // clock.
        s.inbound.close();
        s.settle();
        EXPECT_TRUE(s.ended());
    }
}

// With room for one message, the first fills the queue and the second is dropped as behind. After
// the receiver closes, the third is reported as ended although the queue was full: the two causes
// are told apart.
TEST(ForwardClipboardMessage, DropsWhenTheTaskIsBehindOrGone) {
    log::ScopedCapture logs;
    auto [tx, rx] = rt::channel<ClipboardInput>(1);
    forward_clipboard_message(tx, "s1", ClipboardInput{ClipboardInput::Sync{true}});
    forward_clipboard_message(tx, "s1", ClipboardInput{ClipboardInput::Sync{false}});
    EXPECT_EQ(logs->count("clipboard: a viewer's message dropped: the clipboard task is behind"), 1u);
    rx.close();
    forward_clipboard_message(tx, "s1", ClipboardInput{ClipboardInput::Sync{false}});
    EXPECT_EQ(logs->count("clipboard: a viewer's message dropped: the clipboard task has ended"), 1u);
}

}  // namespace
}  // namespace halvern::core::clipboard

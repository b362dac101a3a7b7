/*
 * Declares the one coroutine object that carries a session's clipboard sync in both directions.
 * run() takes the viewer's inputs, and its helpers share the state held in s_: the switch, the
 * text being joined, the last refused id and the counters. The viewer's texts go from on_chunk to
 * write_viewer_text and end in answer_viewer_text, while on_change receives the PC's change
 * numbers. The flags in s_ can change while a method is suspended, so a method that awaits must
 * read them again afterwards.
 */
#pragma once
// The clipboard task's inner working, shared by its three files: the switch
// and states, the viewer's texts to the PC, the PC's texts to the viewer.

#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "core/session/clipboard/sync.hpp"

namespace halvern::core::clipboard {

inline constexpr const char* kLogTarget = "halvern_core::clipboard";
// Counts raw text bytes before any JSON escaping; a chunk of exactly 4096 is accepted and 4097 is
// refused as malformed.
inline constexpr std::size_t kMaxChunkBytes = 4096;
// The largest n a chunk may announce, so i runs from 0 to 127 at most. With full chunks the byte
// limit below is met first, after 16 of them.
inline constexpr std::uint32_t kMaxChunks = 128;
// The limit on a whole joined text, inclusive: 65,536 bytes pass and one more is refused as too
// large.
inline constexpr std::size_t kMaxTextBytes = 65'536;

class SyncTask {
public:
    SyncTask(ClipboardSession state, std::shared_ptr<const std::atomic<bool>> session_over, std::uint64_t seed)
        : s_(std::move(state)), session_over_(std::move(session_over)), random_(seed) {}

    base::rt::Awaitable<void> run(base::rt::Receiver<ClipboardInput> inbound);

    // The switch and states.
    [[nodiscard]] bool on() const { return s_.wanted && !s_.unavailable; }
    [[nodiscard]] ClipboardPcState pc() const;
    // Stricter than on(): in game-only mode pc() is ToPcOnly, so the viewer's texts are still
    // written while the PC's changes are not watched.
    [[nodiscard]] bool watching_wanted() const { return on() && pc() == ClipboardPcState::Ready; }
    void check_game_only_flip(std::string_view why);
    base::rt::Awaitable<void> publish_sync_state(std::string_view why);
    base::rt::Awaitable<void> update_watching(bool on, ClipboardPcState pc, std::string_view why);
    base::rt::Awaitable<void> take_back(bool on, ClipboardPcState pc, std::string_view why);
    base::rt::Awaitable<void> send_clipboard_state(bool on, ClipboardPcState pc);
    base::rt::Awaitable<void> send_clipboard_message(std::vector<protocol::AgentDataMessage> messages,
                                                     std::string_view kind, bool revocable);
    base::rt::Awaitable<void> on_sync(bool on);

    // The viewer's texts.
    base::rt::Awaitable<void> on_chunk(protocol::ClipboardChunk chunk);
    base::rt::Awaitable<void> refuse_viewer_text(std::uint32_t id, ClipboardRefusal why, std::uint64_t bytes);
    base::rt::Awaitable<void> answer_viewer_text(std::uint32_t id, bool ok, std::optional<ClipboardRefusal> why,
                                                 std::uint64_t bytes);
    // Holds the chunk by reference across an await, so the caller must keep it alive until this
    // coroutine has finished.
    base::rt::Awaitable<void> drop_text(const protocol::ClipboardChunk& chunk, ClipboardRefusal why);
    base::rt::Awaitable<void> write_viewer_text(std::uint32_t id, std::string text);
    void drop_assembly_for_sync_off();

    // The PC's texts.
    base::rt::Awaitable<void> on_change(std::expected<std::uint32_t, base::rt::BroadcastRecvError> change);

private:
    [[nodiscard]] base::Instant now() const { return s_.timers->now(); }
    void end(std::string_view why);

    ClipboardSession s_;
    std::shared_ptr<const std::atomic<bool>> session_over_;
    base::SeededRandom random_;
};

[[nodiscard]] std::string_view pc_text(ClipboardPcState pc);
// Milliseconds from `from` to `to`, negative when `to` is earlier.
[[nodiscard]] inline std::int64_t signed_ms_between(base::Instant from, base::Instant to) {
    return base::to_ms(to - from);
}
[[nodiscard]] std::string_view refusal_text(ClipboardRefusal why);

}  // namespace halvern::core::clipboard

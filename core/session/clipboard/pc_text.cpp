/*
 * Carries one change of the PC's clipboard to the viewer. The change passes filters for own writes
 * and repeats, the clipboard is read on the blocking pool, and the text is filtered again by
 * content and size before it is cut into numbered chunks for the peer's queue. The sync state is
 * refreshed before the read and again before the send, because the mode can flip between the
 * task's ticks or during the read. The id, the fingerprint and the counters for a sent text move
 * only after the last check.
 */
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/utf8.hpp"
#include "core/session/clipboard/sync_task.hpp"
#include "core/session/clipboard/text_forms.hpp"

namespace halvern::core::clipboard {

namespace rt = base::rt;
using halvern::clipboard::ClipboardContent;

rt::Awaitable<void> SyncTask::on_change(std::expected<std::uint32_t, rt::BroadcastRecvError> change) {
    std::optional<std::uint32_t> seq;
    // A lag still leads to a read, because the newest text is on the clipboard whatever was
    // missed; it only skips the two checks that need a number. Any other error ends the watching.
    if (!change) {
        if (change.error().why == rt::RecvError::lagged) {
            HLOG_DEBUG(kLogTarget, "clipboard: changes came faster than they were read; reading the newest",
                       {"session", s_.session}, {"missed", change.error().lost});
        } else {
            HLOG_WARN(kLogTarget, "clipboard: the clipboard's listener stopped; sync is unavailable",
                      {"session", s_.session});
            s_.subscription.reset();
            s_.unavailable = true;
            co_await publish_sync_state("the clipboard's listener stopped");
            co_return;
        }
    } else {
        seq = *change;
        // A lag can hide the session's own write from this check; the fingerprint comparison
        // further down then stops the echo.
        if (s_.own_writes.holds(*seq)) {
            HLOG_DEBUG(kLogTarget, "clipboard: the change is this session's own write; not sent back",
                       {"session", s_.session}, {"seq", *seq});
            co_return;
        }
        if (s_.last_seen_seq == seq) {
            HLOG_TRACE(kLogTarget, "clipboard: the same change again", {"session", s_.session}, {"seq", *seq});
            co_return;
        }
        // Marked before the read, so a change whose read fails is not tried again when the same
        // number is heard twice.
        s_.last_seen_seq = seq;
    }
    // A lag has no number of its own: "-" in the lines below.
    const std::string seq_text = seq ? std::to_string(*seq) : std::string("-");

    co_await publish_sync_state("the PC's clipboard changed");
    if (s_.unavailable || s_.game_only || !s_.wanted) {
        HLOG_DEBUG(kLogTarget, "clipboard: a change while PC → viewer is off for this session; not read",
                   {"session", s_.session}, {"seq", seq_text}, {"pc", pc_text(pc())}, {"wanted", s_.wanted});
        co_return;
    }
    if (!s_.service) co_return;

    // The job holds its own reference to the service, so the service outlives a read that is still
    // running on the pool.
    const base::Instant began = now();
    // Named, never a temporary inside the co_await (g++ 12 destroys those twice).
    auto job = [service = s_.service] { return service->read_text(); };
    std::string name = "clipboard-read";
    auto read = co_await rt::spawn_blocking(*s_.pool, std::move(name), std::move(job));
    const std::int64_t read_ms = signed_ms_between(began, now());
    // Two layers can fail: the outer result is the pool's task, the inner one the clipboard read
    // itself.
    if (!read) {
        HLOG_WARN(kLogTarget, log::format("clipboard: the read's task failed: {}", read.error().display()),
                  {"session", s_.session});
        co_return;
    }
    if (!*read) {
        HLOG_WARN(kLogTarget, log::format("clipboard: the PC's clipboard was not read: {}", read->error().text()),
                  {"session", s_.session}, {"seq", seq_text}, {"elapsed_ms", read_ms});
        co_return;
    }
    ClipboardContent content = std::move(**read);
    if (const auto* none = std::get_if<ClipboardContent::NoText>(&content.value)) {
        HLOG_DEBUG(kLogTarget, "clipboard: the PC's clipboard holds no text (an image, files); nothing sent",
                   {"session", s_.session}, {"seq", seq_text}, {"formats", none->formats});
        co_return;
    }
    if (const auto* too_long = std::get_if<ClipboardContent::TooLong>(&content.value)) {
        ++s_.counters.skipped;
        HLOG_INFO(kLogTarget, "clipboard: the PC's text is over the limit; not sent", {"session", s_.session},
                  {"seq", seq_text}, {"units", too_long->units}, {"max_bytes", kMaxTextBytes});
        co_return;
    }
    std::string text = std::move(std::get<ClipboardContent::Text>(content.value).text);
    // A text the viewer gave went onto the PC with CR LF: compare in that form.
    const std::uint64_t fingerprint = text_fingerprint(view_of(lf_to_crlf(text)));
    if (text.empty()) {
        HLOG_DEBUG(kLogTarget, "clipboard: the PC's text is empty; nothing sent", {"session", s_.session},
                   {"seq", seq_text});
        co_return;
    }
    // Just the last text is remembered: copying A, A sends A once, while A, B, A sends all three.
    if (s_.last_crossed == fingerprint) {
        ++s_.counters.skipped;
        HLOG_DEBUG(kLogTarget, "clipboard: the PC's text is the one that last crossed; not sent again",
                   {"session", s_.session}, {"seq", seq_text}, {"bytes", text.size()});
        co_return;
    }
    // This limit is in bytes of the text as it will be sent, where the service's own answer above
    // counts units. A text of exactly kMaxTextBytes still goes.
    if (text.size() > kMaxTextBytes) {
        ++s_.counters.skipped;
        HLOG_INFO(kLogTarget, "clipboard: the PC's text is over the limit; not sent", {"session", s_.session},
                  {"seq", seq_text}, {"bytes", text.size()}, {"max_bytes", kMaxTextBytes});
        co_return;
    }
    const auto pieces = cut_into_chunks(text);
    const auto n = static_cast<std::uint32_t>(pieces.size());
    std::vector<protocol::AgentDataMessage> messages;
    messages.reserve(pieces.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        // Chunks share one id and carry their index and the total: three pieces become 0 of 3, 1
        // of 3 and 2 of 3. The id is only peeked at here and taken after the last check, so a text
        // given up below uses none.
        messages.emplace_back(protocol::ClipboardChunk{s_.next_text_id, i, n, std::string(pieces[i])});
    }

    co_await publish_sync_state("the PC's text is about to be sent");
    if (s_.unavailable || s_.game_only || !s_.wanted) {
        HLOG_DEBUG(kLogTarget, "clipboard: PC → viewer went off while the PC's text was read; not sent",
                   {"session", s_.session}, {"seq", seq_text}, {"pc", pc_text(pc())}, {"wanted", s_.wanted});
        co_return;
    }
    const std::uint32_t id = s_.next_text_id++;
    s_.last_crossed = fingerprint;
    ++s_.counters.sent;
    s_.counters.sent_bytes += text.size();
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars) (void)base::next_code_point(text, pos);
    HLOG_DEBUG(kLogTarget, "clipboard: the PC's text goes to the viewer", {"session", s_.session}, {"seq", seq_text},
               {"id", id}, {"chunks", n}, {"bytes", text.size()}, {"chars", chars}, {"read_ms", read_ms},
               {"chunk_budget", kChunkBudget});
    // Kept for take_back, which needs to know that a text was handed over; a newer text replaces
    // the record.
    s_.handed = ClipboardSession::Handed{id, n, text.size(), now()};
    co_await send_clipboard_message(std::move(messages), "cb_pc", true);
}

}  // namespace halvern::core::clipboard

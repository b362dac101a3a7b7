/*
 * Takes the viewer's texts from arriving chunks to the PC's clipboard and answers them. on_chunk
 * checks each chunk and joins it to the assembly, and the last one hands the whole text to
 * write_viewer_text, which writes it on the blocking pool. Refusals go through drop_text or
 * refuse_viewer_text, which forget the assembly and remember the id, so later chunks of that text
 * are not answered again. All acks leave through answer_viewer_text, which also keeps the
 * counters.
 */
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/utf8.hpp"
#include "core/session/clipboard/sync_task.hpp"
#include "core/session/clipboard/text_forms.hpp"

namespace halvern::core::clipboard {

namespace rt = base::rt;

namespace {

std::string_view pc_word(bool game_only) { return game_only ? "to_pc_only" : "ready"; }

// The call moves pos forward, so the loop has no step of its own. The result is only logged.
std::size_t count_chars(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        (void)base::next_code_point(text, pos);
        ++chars;
    }
    return chars;
}

}  // namespace

rt::Awaitable<void> SyncTask::on_chunk(protocol::ClipboardChunk chunk) {
    // Comes before the flags are read, so a change of state found now already decides the fate of
    // this chunk.
    co_await publish_sync_state("the viewer sent a text");
    const std::uint64_t bytes = chunk.text.size();
    // Tested before unavailable, so a viewer that has not turned sync on is told Off even when the
    // clipboard cannot be reached either.
    if (!s_.wanted) {
        co_await refuse_viewer_text(chunk.id, ClipboardRefusal::Off, bytes);
        co_return;
    }
    if (s_.unavailable) {
        co_await refuse_viewer_text(chunk.id, ClipboardRefusal::Failed, bytes);
        co_return;
    }
    if (chunk.text.size() > kMaxChunkBytes) {
        HLOG_DEBUG(kLogTarget, "clipboard: a chunk longer than one message can be", {"session", s_.session},
                   {"id", chunk.id}, {"bytes", bytes}, {"max", kMaxChunkBytes});
        co_await refuse_viewer_text(chunk.id, ClipboardRefusal::Malformed, bytes);
        co_return;
    }
    auto already_dropped = [&] {
        // With no refused id the optional differs from every id, so this returns false. When it
        // returns true the caller leaves the assembly alone, so a late chunk of a refused text
        // does not disturb another one being joined.
        if (s_.refused_id != chunk.id) return false;
        HLOG_TRACE(kLogTarget, "clipboard: a chunk of a text already dropped", {"session", s_.session},
                   {"id", chunk.id});
        return true;
    };
    if (chunk.n == 0 || chunk.n > kMaxChunks || chunk.i >= chunk.n) {
        if (!already_dropped()) co_await drop_text(chunk, ClipboardRefusal::Malformed);
        co_return;
    }
    if (chunk.i > 0) {
        const auto& a = s_.assembly;
        // The id, the total and the position must all match, so a gap, a repeated chunk or a
        // changed n ends the text. After i=0 of 3, next is 1 and a chunk with i=2 fails here.
        const bool continues = a && a->id == chunk.id && a->n == chunk.n && a->next == chunk.i;
        if (!continues) {
            if (!already_dropped()) co_await drop_text(chunk, ClipboardRefusal::Malformed);
            co_return;
        }
    } else {
        // A first chunk replaces whatever was being joined, and the older text gets no ack.
        s_.assembly = ClipboardSession::Assembly{chunk.id, chunk.n, 0, {}};
        // Lets the viewer send a refused id again from its start; without this, a second failure
        // of the same id would go unanswered.
        if (s_.refused_id == chunk.id) s_.refused_id.reset();
    }
    auto& a = *s_.assembly;
    // Counts the bytes as received, before line ends are converted. Sixteen chunks of 4096 reach
    // the limit exactly and pass; one more byte does not.
    if (a.bytes.size() + chunk.text.size() > kMaxTextBytes) {
        co_await drop_text(chunk, ClipboardRefusal::TooLarge);
        co_return;
    }
    a.bytes += chunk.text;
    a.next = chunk.i + 1;
    if (a.next == a.n) {
        // The text and id are taken out before the reset, because a refers into the assembly and
        // must not be used after it.
        std::string text = std::move(a.bytes);
        const std::uint32_t id = a.id;
        s_.assembly.reset();
        co_await write_viewer_text(id, std::move(text));
        co_return;
    }
    HLOG_TRACE(kLogTarget, "clipboard: a chunk of the viewer's text", {"session", s_.session}, {"id", chunk.id},
               {"i", chunk.i}, {"n", chunk.n}, {"bytes", bytes}, {"pc", pc_word(s_.game_only)});
}

// Answers unconditionally, so the caller must make sure that this text has not been answered yet.
// The size passed on is that of the offending chunk, not of what was joined so far.
rt::Awaitable<void> SyncTask::drop_text(const protocol::ClipboardChunk& chunk, ClipboardRefusal why) {
    s_.assembly.reset();
    s_.refused_id = chunk.id;
    HLOG_DEBUG(kLogTarget, "clipboard: the viewer's text dropped", {"session", s_.session}, {"id", chunk.id},
               {"i", chunk.i}, {"n", chunk.n}, {"why", refusal_text(why)});
    co_await answer_viewer_text(chunk.id, false, why, chunk.text.size());
}

rt::Awaitable<void> SyncTask::refuse_viewer_text(std::uint32_t id, ClipboardRefusal why, std::uint64_t bytes) {
    s_.assembly.reset();
    // Read before it is overwritten: only the comparison with the earlier id shows whether this
    // text has had its answer.
    const auto previous = s_.refused_id;
    s_.refused_id = id;
    if (previous == id) {
        HLOG_TRACE(kLogTarget, "clipboard: another chunk of a refused text", {"session", s_.session}, {"id", id},
                   {"why", refusal_text(why)});
        co_return;
    }
    co_await answer_viewer_text(id, false, why, bytes);
}

rt::Awaitable<void> SyncTask::answer_viewer_text(std::uint32_t id, bool ok, std::optional<ClipboardRefusal> why,
                                                 std::uint64_t bytes) {
    if (ok) {
        // Counts texts, not chunks. For a successful write, bytes is the size after line-end
        // conversion.
        ++s_.counters.set;
        s_.counters.set_bytes += bytes;
    } else {
        ++s_.counters.set_refused;
    }
    HLOG_DEBUG(kLogTarget, "clipboard: the viewer's text answered", {"session", s_.session}, {"id", id}, {"ok", ok},
               {"why", why ? refusal_text(*why) : std::string_view("-")}, {"bytes", bytes});
    std::vector<protocol::AgentDataMessage> messages;
    messages.emplace_back(protocol::agent::ClipboardAck{id, ok, why});
    // Sent as not revocable, so taking back queued PC texts does not take an ack with them.
    co_await send_clipboard_message(std::move(messages), "cb_ack", false);
}

// Sends no ack. Because the id is stored as refused, chunks of this text that arrive while sync is
// off are only traced.
void SyncTask::drop_assembly_for_sync_off() {
    if (!s_.assembly) return;
    const auto a = std::move(*s_.assembly);
    s_.assembly.reset();
    s_.refused_id = a.id;
    HLOG_DEBUG(kLogTarget, "clipboard: a viewer's text under way dropped: sync turned off", {"session", s_.session},
               {"id", a.id}, {"joined", a.next}, {"of", a.n});
}

rt::Awaitable<void> SyncTask::write_viewer_text(std::uint32_t id, std::string joined) {
    co_await publish_sync_state("a viewer's text is about to be written");
    // Fixed before the write, so the counter and the log line describe the mode in which it began,
    // even if the mode flips meanwhile.
    const ClipboardPcState pc_now = pc();
    // Checked again because the await above may have changed the flags since on_chunk tested them.
    if (!s_.wanted || s_.unavailable) {
        HLOG_DEBUG(kLogTarget, "clipboard: the viewer's whole text not written: sync went off while it came",
                   {"session", s_.session}, {"id", id}, {"bytes", joined.size()}, {"wanted", s_.wanted},
                   {"pc", pc_text(pc_now)}, {"why", refusal_text(s_.wanted ? ClipboardRefusal::Failed
                                                                            : ClipboardRefusal::Off)});
        co_await answer_viewer_text(id, false, s_.wanted ? ClipboardRefusal::Failed : ClipboardRefusal::Off,
                                    joined.size());
        co_return;
    }
    if (!s_.service) {
        co_await answer_viewer_text(id, false, ClipboardRefusal::Failed, joined.size());
        co_return;
    }
    // Converting the joined text and not each chunk matters when a CR ends one chunk and its LF
    // starts the next: the pair is seen whole and gets no second CR. The copy is made before the
    // temporary conversion result goes away.
    std::string text(view_of(lf_to_crlf(joined)));
    const std::size_t chars = count_chars(text);
    const std::size_t bytes = text.size();
    // Taken over the CR LF form, the one that is put on the clipboard.
    const std::uint64_t fingerprint = text_fingerprint(text);
    const base::Instant began = now();
    // Named, never a temporary inside the co_await (g++ 12 destroys those twice).
    auto job = [service = s_.service, text = std::move(text)] { return service->write_text(text); };
    std::string name = "clipboard-write";
    auto written = co_await rt::spawn_blocking(*s_.pool, std::move(name), std::move(job));
    const std::int64_t elapsed_ms = signed_ms_between(began, now());
    // Two results are nested: the outer one fails when the job itself did not complete, the inner
    // one when the clipboard refused the text. Either way the viewer is told Failed.
    if (!written) {
        HLOG_WARN(kLogTarget, log::format("clipboard: the write's task failed: {}", written.error().display()),
                  {"session", s_.session}, {"id", id});
        co_await answer_viewer_text(id, false, ClipboardRefusal::Failed, bytes);
        co_return;
    }
    if (!*written) {
        HLOG_WARN(kLogTarget, log::format("clipboard: the viewer's text was not written: {}", written->error().text()),
                  {"session", s_.session}, {"id", id}, {"bytes", bytes}, {"elapsed_ms", elapsed_ms});
        co_await answer_viewer_text(id, false, ClipboardRefusal::Failed, bytes);
        co_return;
    }
    const std::uint32_t seq = **written;
    // The change number marks the coming notice as this session's own write, and the fingerprint
    // catches the same text if another program puts it back later. Both are stored before the next
    // await, so they are in place before the task can turn to that notice.
    s_.own_writes.push(seq);
    s_.last_crossed = fingerprint;
    const bool to_pc_only = pc_now == ClipboardPcState::ToPcOnly;
    if (to_pc_only) ++s_.counters.set_to_pc_only;
    HLOG_DEBUG(kLogTarget,
               fmt::format("clipboard: the viewer's text is on the PC's clipboard{}; answered (the viewer's held V "
                           "press goes on it)",
                           to_pc_only ? " (game-only mode: towards the PC only)" : ""),
               {"session", s_.session}, {"id", id}, {"chars", chars}, {"bytes", bytes}, {"seq", seq},
               {"elapsed_ms", elapsed_ms}, {"pc", pc_text(pc_now)});
    co_await answer_viewer_text(id, true, std::nullopt, bytes);
}

}  // namespace halvern::core::clipboard

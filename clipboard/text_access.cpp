/*
 * Reads and writes the text of a platform clipboard and turns what goes wrong into a
 * ClipboardError. Both directions first open the clipboard through the retrying open, and after a
 * successful open they close it once, whether or not the work between succeeded. When the open
 * fails they return without a close. A read gives UTF-8, while a write takes UTF-16 units that are
 * ready for the platform. Nothing is kept between calls: the system and the timers come from the
 * caller, whose thread is blocked during the retries.
 */
#include "clipboard/text_access.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace halvern::clipboard {

// Gives sizes and counts but not the text, so a log line made from it does not show what was
// copied. A new alternative of the variant will not compile until it has an overload here.
std::string clipboard_content_summary(const ClipboardContent& content) {
    struct Summary {
        std::string operator()(const ClipboardContent::Text& t) const {
            return fmt::format("text of {} bytes", t.text.size());
        }
        std::string operator()(const ClipboardContent::TooLong& t) const {
            return fmt::format("text of {} UTF-16 units", t.units);
        }
        std::string operator()(const ClipboardContent::NoText& t) const {
            return fmt::format("no text ({} formats)", t.formats);
        }
    };
    return std::visit(Summary{}, content.value);
}

std::string ClipboardError::text() const {
    if (const auto* busy = std::get_if<Busy>(&value)) {
        return fmt::format("the clipboard stayed open by another program ({} attempts over {} ms)", busy->attempts,
                           busy->waited_ms);
    }
    // With two alternatives, what is not Busy is Failed, so this `get` finds its type. A third
    // alternative would make it throw.
    return std::get<Failed>(value).text;
}

// On success the clipboard is left open and the caller must close it. With 12 attempts and 25 ms
// between them, a full failure takes at least 11 pauses, or 275 ms.
std::expected<void, ClipboardError> open_clipboard_retrying(platform::ClipboardSystem& system,
                                                            base::rt::Timers& timers,
                                                            platform::ClipboardSystem::Use use) {
    base::Instant start = timers.now();
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        if (system.open(use)) {
            if (attempt >= 2) {
                HLOG(log::Level::Debug, kLogTarget, "clipboard: opened once another program let it go",
                     {"attempt", attempt}, {"waited_ms", base::whole_ms(timers.now() - start)});
            }
            return {};
        }
        // No pause follows the last attempt, as nothing would be tried after it.
        if (attempt < kOpenAttempts) {
            base::rt::blocking_sleep_for(kOpenPause, timers);
            continue;
        }
        std::string error = system.open_error();
        std::string holder = system.holder().value_or("none");
        HLOG(log::Level::Debug, kLogTarget, fmt::format("clipboard: still held by another program: {}", error),
             {"attempts", kOpenAttempts}, {"waited_ms", base::whole_ms(timers.now() - start)}, {"holder", std::move(holder)});
    }
    // The time is measured, not computed from the pauses, so it includes what the attempts
    // themselves took.
    return std::unexpected(ClipboardError{
        ClipboardError::Busy{base::whole_ms(timers.now() - start), static_cast<std::uint32_t>(kOpenAttempts)}});
}

// A failed close is only logged, so the result of the read or write before it stands.
void close_clipboard(platform::ClipboardSystem& system) {
    if (auto closed = system.close(); !closed) {
        HLOG(log::Level::Debug, kLogTarget, fmt::format("clipboard: not closed: {}", closed.error()));
    }
}

namespace {

// Steps 3 to 7 of a read, with the clipboard open.
std::expected<ClipboardContent, ClipboardError> read_open(platform::ClipboardSystem& system) {
    if (!system.has_unicode_text()) {
        // A count below 1 becomes 0. A negative one cast directly would turn into a huge unsigned
        // number.
        int formats = system.count_formats();
        return ClipboardContent{ClipboardContent::NoText{formats < 1 ? 0u : static_cast<std::uint32_t>(formats)}};
    }
    auto block = system.text_block();
    if (!block) return std::unexpected(ClipboardError::failed("GetClipboardData: " + block.error()));
    // The returns up to here skip the unlock, because no locked text is held yet.
    if (block->units == nullptr) return std::unexpected(ClipboardError::failed("GlobalLock of the clipboard's text failed"));
    // An odd last byte is dropped: 7 bytes give 3 units.
    std::size_t units = block->size_bytes / 2;
    // The search for the NUL is bounded, so a huge block is not walked to its end.
    std::u16string_view scan(block->units, std::min(units, kReadScanUnits));
    ClipboardContent out;
    // The NUL is looked for before the size is judged: a block of 1 MB with a NUL at index 5 is a
    // text of five units, not a TooLong.
    if (auto nul = scan.find(u'\0'); nul != std::u16string_view::npos) {
        out.value = ClipboardContent::Text{base::utf16_to_utf8_lossy(scan.substr(0, nul))};
    } else if (block->size_bytes > kTooLongAboveBytes) {
        out.value = ClipboardContent::TooLong{units};
    } else {
        // Here the block has at most 131,073 bytes, or 65,536 units, so the scan has covered all
        // of it and found no NUL. From 131,074 bytes on it is TooLong.
        out.value = ClipboardContent::Text{base::utf16_to_utf8_lossy(std::u16string_view(block->units, units))};
    }
    // `out` owns its converted text by now. The block's units must not be used after this.
    system.unlock_text_block();
    return out;
}

}  // namespace

std::expected<ClipboardContent, ClipboardError> read_clipboard_text(platform::ClipboardSystem& system,
                                                                    base::rt::Timers& timers) {
    base::Instant start = timers.now();
    if (auto opened = open_clipboard_retrying(system, timers, platform::ClipboardSystem::Use::read); !opened) {
        HLOG(log::Level::Debug, kLogTarget, "clipboard: not read: " + opened.error().text());
        return std::unexpected(opened.error());
    }
    auto outcome = read_open(system);
    // Closed before the outcome is looked at, so a failed read closes too and the logging does not
    // keep other programs waiting.
    close_clipboard(system);
    if (!outcome) {
        HLOG(log::Level::Debug, kLogTarget, "clipboard: not read: " + outcome.error().text());
    } else if (const auto* text = std::get_if<ClipboardContent::Text>(&outcome->value)) {
        HLOG(log::Level::Trace, kLogTarget, "clipboard: text read", {"bytes", text->text.size()},
             {"elapsed_ms", base::whole_ms(timers.now() - start)});
    } else {
        HLOG(log::Level::Trace, kLogTarget, "clipboard: read, no text to send",
             {"content", clipboard_content_summary(*outcome)});
    }
    return outcome;
}

std::expected<std::uint32_t, ClipboardError> write_clipboard_text(platform::ClipboardSystem& system,
                                                                  base::rt::Timers& timers, std::u16string units) {
    // The block is made before the clipboard is opened, so that it stays
    // open only for the empty-and-set pair.
    std::size_t count = units.size();
    auto fail = [&](ClipboardError e) -> std::expected<std::uint32_t, ClipboardError> {
        HLOG(log::Level::Debug, kLogTarget, "clipboard: not written: " + e.text(), {"units", count});
        return std::unexpected(std::move(e));
    };
    if (auto opened = open_clipboard_retrying(system, timers, platform::ClipboardSystem::Use::write); !opened) {
        return fail(opened.error());
    }
    std::optional<ClipboardError> failure;
    // The new text is set only after a successful empty. If the set then fails, the earlier
    // content is already gone.
    if (auto emptied = system.empty(); !emptied) {
        failure = ClipboardError::failed("EmptyClipboard: " + emptied.error());
    } else if (auto set = system.set_text(std::move(units)); !set) {
        failure = ClipboardError::failed("SetClipboardData: " + set.error());
    }
    close_clipboard(system);
    if (failure) return fail(std::move(*failure));
    return system.sequence_number();
}

}  // namespace halvern::clipboard

#include "app/src/helper/fakerinput_setup/msi_log/log_watch.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace halvern::app::fakerinput_setup::msi_log {

namespace {

std::uint16_t unit_at(const std::string& bytes, std::size_t unit) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * unit]) |
                                      (static_cast<unsigned char>(bytes[2 * unit + 1]) << 8));
}

// `units` UTF-16LE code units from the start of `bytes` as UTF-8, an
// unpaired surrogate as U+FFFD.
void utf16le_to_utf8(const std::string& bytes, std::size_t units, std::string& out) {
    out.clear();
    out.reserve(units + units / 2);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t u = unit_at(bytes, i);
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        char32_t c = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units) {
                const std::uint16_t low = unit_at(bytes, i + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (low - 0xDC00));
                    ++i;
                } else {
                    c = 0xFFFD;
                }
            } else {
                c = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            c = 0xFFFD;
        }
        base::append_utf8(out, c);
    }
}

}  // namespace

MsiLogWatch::MsiLogWatch(std::filesystem::path log, base::Instant start)
    : log_(std::move(log)), shown_(log_.string()), start_(start) {}

WatchPoll MsiLogWatch::on_read(const LogReadResult& read, base::Instant now) {
    if (state_ != State::Watching) return state_ == State::GaveUp ? WatchPoll::GaveUp : WatchPoll::PastConsent;
    if (!read) {
        if (read.error().missing) {
            if (now >= start_ && std::chrono::duration_cast<std::chrono::seconds>(now - start_).count() > 4) {
                HLOG_WARN(kTarget, "FakerInput: msiexec has not created its log; permission and work are shown together",
                          {"log", shown_}, {"timeout_s", 5});
                state_ = State::GaveUp;
                return WatchPoll::GaveUp;
            }
            if (!waiting_noted_) {
                waiting_noted_ = true;
                HLOG_DEBUG(kTarget, "FakerInput: the Windows Installer log is not there yet; waiting for msiexec to create it",
                           {"log", shown_});
            }
            return WatchPoll::NothingNew;
        }
        ++failures_;
        if (failures_ >= 3) {
            HLOG_WARN(kTarget,
                      fmt::format("FakerInput: the Windows Installer log cannot be read ({}); permission and work are "
                                  "shown together",
                                  read.error().text),
                      {"log", shown_}, {"failures", failures_});
            state_ = State::GaveUp;
            return WatchPoll::GaveUp;
        }
        HLOG_WARN(kTarget, fmt::format("FakerInput: the Windows Installer log not read ({}); trying again", read.error().text),
                  {"log", shown_}, {"failures", failures_});
        return WatchPoll::NothingNew;
    }
    failures_ = 0;
    if (read->length < offset_) {
        HLOG_WARN(kTarget, "FakerInput: the Windows Installer log got shorter while it ran; reading it from the start",
                  {"log", shown_}, {"len", read->length}, {"offset", offset_});
        offset_ = 0;
        buffer_.clear();
        encoding_ = LogEncoding::Undecided;
        return WatchPoll::NothingNew;
    }
    offset_ += read->bytes.size();
    if (auto marker = feed_log_bytes(read->bytes, false, now)) {
        state_ = State::Found;
        found_ = marker;
        return WatchPoll::PastConsent;
    }
    return WatchPoll::NothingNew;
}

bool MsiLogWatch::decide_encoding() {
    if (encoding_ != LogEncoding::Undecided || buffer_.size() < 2) return false;
    const auto b0 = static_cast<unsigned char>(buffer_[0]);
    const auto b1 = static_cast<unsigned char>(buffer_[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
        encoding_ = LogEncoding::Utf16Le;
        buffer_.erase(0, 2);
    } else if (b0 == 0xFF) {
        encoding_ = b1 == 0x00 ? LogEncoding::Utf16Le : LogEncoding::Narrow;
    } else if (b0 != 0x00 && b1 == 0x00) {
        encoding_ = LogEncoding::Utf16Le;
    } else if (b0 == 0xEF && b1 == 0xBB && buffer_.size() >= 3 && static_cast<unsigned char>(buffer_[2]) == 0xBF) {
        encoding_ = LogEncoding::Narrow;
        buffer_.erase(0, 3);
    } else {
        encoding_ = LogEncoding::Narrow;
    }
    return true;
}

std::optional<MsiLogMarker> MsiLogWatch::feed_log_bytes(std::string_view bytes, bool final, base::Instant now) {
    buffer_.append(bytes);
    if (decide_encoding()) {
        HLOG_DEBUG(kTarget, "FakerInput: Windows Installer log encoding", {"encoding", encoding_name(encoding_)},
                   {"log", shown_});
    }
    const std::uint64_t after_ms = base::whole_ms(now - start_);
    std::optional<MsiLogMarker> met;
    std::string text;
    // Takes the first `taken` bytes (`units` of them for UTF-16) as text.
    auto take = [&](std::size_t taken, bool last_piece_is_line) {
        if (taken == 0) return;
        if (encoding_ == LogEncoding::Utf16Le) {
            utf16le_to_utf8(buffer_, taken / 2, text);
        } else {
            text = base::utf8_lossy(std::string_view(buffer_).substr(0, taken));
        }
        buffer_.erase(0, taken);
        auto marker = match_lines(text, last_piece_is_line, after_ms);
        if (marker && !met) met = marker;
    };
    const bool utf16 = encoding_ == LogEncoding::Utf16Le;
    if (final) {
        take(utf16 ? buffer_.size() / 2 * 2 : buffer_.size(), true);
        buffer_.clear();
        return met;
    }
    if (utf16) {
        std::size_t units = buffer_.size() / 2;
        std::size_t end = 0;
        for (std::size_t i = units; i > 0; --i) {
            if (unit_at(buffer_, i - 1) == 0x000A) {
                end = i * 2;
                break;
            }
        }
        take(end, false);
    } else if (encoding_ == LogEncoding::Narrow) {
        auto lf = buffer_.rfind('\n');
        if (lf != std::string::npos) take(lf + 1, false);
    }
    if (buffer_.size() > kPendingLimit && !met) {
        HLOG_DEBUG(kTarget, "FakerInput: Windows Installer log bytes past 1 MiB without a line feed; taken as one line",
                   {"log", shown_}, {"bytes", buffer_.size()});
        take(utf16 ? buffer_.size() / 2 * 2 : buffer_.size(), true);
    }
    if (buffer_.size() > kPendingLimit) buffer_.clear();
    return met;
}

std::optional<MsiLogMarker> MsiLogWatch::match_lines(std::string_view text, bool last_piece_is_line,
                                                     std::uint64_t after_ms) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto lf = text.find('\n', pos);
        std::string_view line;
        if (lf == std::string_view::npos) {
            if (!last_piece_is_line) break;
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, lf - pos);
            pos = lf + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        auto marker = match_log_line(line);
        if (!marker) continue;
        const bool past = past_consent(*marker);
        HLOG_DEBUG(kTarget, "FakerInput: Windows Installer log line", {"marker", marker_name(*marker)},
                   {"after_ms", after_ms}, {"past_consent", past});
        if (past) return marker;
    }
    return std::nullopt;
}

void MsiLogWatch::finish_watch(const LogReadResult& read, std::int32_t exit_code, base::Instant now) {
    if (state_ != State::Watching) return;
    if (!read) {
        HLOG_WARN(kTarget,
                  fmt::format("FakerInput: the finished Windows Installer log not read ({}); whether it has the line past "
                              "the consent is unknown",
                              read.error().text),
                  {"log", shown_});
        return;
    }
    offset_ += read->bytes.size();
    if (auto marker = feed_log_bytes(read->bytes, true, now)) {
        found_ = marker;
        state_ = State::Found;
        HLOG_DEBUG(kTarget, "FakerInput: the line past the consent is in the log, but appeared only after msiexec exited",
                   {"marker", marker_name(*marker)});
        return;
    }
    if (exit_code != 0 && exit_code != 3010) {
        HLOG_DEBUG(kTarget,
                   "FakerInput: no line past the consent in the finished log: Windows Installer stopped before it (a "
                   "declined prompt, or an earlier refusal)");
        return;
    }
    HLOG_WARN(kTarget,
              "FakerInput: msiexec succeeded, yet its log has no line past the consent; the dialog could not tell "
              "permission from work — the marker needs checking",
              {"log", shown_});
}

}  // namespace halvern::app::fakerinput_setup::msi_log

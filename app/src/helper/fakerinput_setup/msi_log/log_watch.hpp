#pragma once
// Watching Windows Installer's verbose log while msiexec runs, to tell the
// elevation prompt from the installer's work: the first line that can only
// be written after the owner said yes ends the watch. The log grows in
// either of two encodings (UTF-16LE, with or without FF FE, or 8-bit text,
// with or without EF BB BF); only whole lines are decoded and matched.
//
// `MsiLogWatch` is the state machine: read outcomes and instants in,
// findings out, its lines logged. `read_log_from` and `poll_log_watch` are
// the thin file side around it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace halvern::app::fakerinput_setup::msi_log {

inline constexpr std::string_view kTarget = "halvern_app_lib::fakerinput_setup::msi_log";

// Most bytes one pass takes in.
inline constexpr std::size_t kReadLimit = 4 * 1024 * 1024;
// Most bytes kept waiting for a line feed: the log is writable by any
// process of the user, and one without line feeds would otherwise grow the
// buffer by a whole read a pass. Past this they are taken as one line.
inline constexpr std::size_t kPendingLimit = 1024 * 1024;

enum class LogEncoding { Undecided, Utf16Le, Narrow };
[[nodiscard]] std::string_view encoding_name(LogEncoding encoding);

enum class MsiLogMarker { ElevationRequired, PromptNotRequired, ConsentProvided, InstallInitialize };
[[nodiscard]] std::string_view marker_name(MsiLogMarker marker);
[[nodiscard]] bool past_consent(MsiLogMarker marker);

// The marker a decoded line carries, if any.
[[nodiscard]] std::optional<MsiLogMarker> match_log_line(std::string_view line);

struct LogRead {
    std::string bytes;        // from the offset, at most kReadLimit
    std::uint64_t length = 0;  // the file's length when read
};
struct LogReadError {
    bool missing = false;  // the file (or its folder) does not exist
    std::string text;
};
using LogReadResult = std::expected<LogRead, LogReadError>;

// Opens the file without following a link and without blocking on a FIFO,
// takes it only when it is a regular file, reads its length and, past
// `offset`, at most `limit` bytes; closed again before it returns.
[[nodiscard]] LogReadResult read_log_from(const std::filesystem::path& log, std::uint64_t offset,
                                          std::size_t limit = kReadLimit);

enum class WatchPoll { NothingNew, PastConsent, GaveUp };

class MsiLogWatch {
public:
    enum class State { Watching, Found, GaveUp };

    MsiLogWatch(std::filesystem::path log, base::Instant start);

    // One pass over a read made at `now` from `offset()`.
    WatchPoll on_read(const LogReadResult& read, base::Instant now);
    // Appends bytes and matches the whole lines among them (every byte when
    // `final`, which then empties the buffer); the first past-consent
    // marker met, if any.
    std::optional<MsiLogMarker> feed_log_bytes(std::string_view bytes, bool final, base::Instant now);
    // After msiexec exited while still watching: the last read (made from
    // `offset()`) and the judgement on the finished log, as log lines.
    void finish_watch(const LogReadResult& read, std::int32_t exit_code, base::Instant now);

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] std::optional<MsiLogMarker> found() const { return found_; }
    [[nodiscard]] std::uint64_t offset() const { return offset_; }
    [[nodiscard]] std::uint32_t failures() const { return failures_; }
    [[nodiscard]] LogEncoding encoding() const { return encoding_; }
    [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }
    [[nodiscard]] const std::filesystem::path& log() const { return log_; }

private:
    // Cuts the taken text into lines; stops matching after a past-consent
    // marker. Returns that marker.
    std::optional<MsiLogMarker> match_lines(std::string_view text, bool last_piece_is_line, std::uint64_t after_ms);
    bool decide_encoding();

    std::filesystem::path log_;
    std::string shown_;
    base::Instant start_;
    std::uint64_t offset_ = 0;
    std::string buffer_;
    LogEncoding encoding_ = LogEncoding::Undecided;
    std::uint32_t failures_ = 0;
    bool waiting_noted_ = false;
    State state_ = State::Watching;
    std::optional<MsiLogMarker> found_;
};

// One pass of the run's wait loop: reads the file and hands the read to
// the watch.
WatchPoll poll_log_watch(MsiLogWatch& watch, base::Instant now);
// The final read and judgement.
void finish_watch(MsiLogWatch& watch, std::int32_t exit_code, base::Instant now);

}  // namespace halvern::app::fakerinput_setup::msi_log

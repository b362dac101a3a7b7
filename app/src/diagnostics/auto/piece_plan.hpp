#pragma once
// Which pieces of the logs an automatic report carries, decided from what
// the logs folder showed when the report was asked for: with the place
// where a crashed run stopped writing, the lines up to it (with its older
// file when they fall short of the budget) and this run's first lines;
// without it, the tails of system.log and of its older file; and the
// failed session's file. Each piece has its byte budget and the time its
// lines go back to. No file is read here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/diagnostics/gather.hpp"
#include "base/json/value.hpp"

namespace halvern::app::diagnostics::auto_reports {

inline constexpr std::uint64_t kLookbackMs = 1'800'000;
// How much of the file before a crash's place is read for its last line.
inline constexpr std::uint64_t kBeforePlaceWindow = 65'536;

struct PlaceFound {
    std::uint64_t file_len = 0;
    int n = 0;
};

// "system.log" for 0, else "system.{n}.log".
[[nodiscard]] std::string system_file_name(int n);

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool span = false;  // from `start` on; else the tail up to `end`
};

struct Piece {
    std::string entry;   // its name in the zip
    std::string source;  // its file, relative to the logs folder
    ByteRange range;
    std::string part;
    std::uint64_t budget = 0;
    std::uint64_t since_ms = 0;
};

// What the logs folder showed.
struct LogFolderFacts {
    // The sizes of system.log to system.3.log; none where there is no file.
    std::array<std::optional<std::uint64_t>, 4> system_sizes;
    // Where the previous run stopped writing, when the request has a mark
    // and a system log holds it.
    std::optional<PlaceFound> place;
    // The bytes up to that place (kBeforePlaceWindow at most), or why
    // they were not read.
    std::optional<std::string> before_place;
    std::optional<std::string> before_place_error;
    // The failed session's newest file whose header names it, and its size.
    struct SessionFile {
        std::string name;
        std::uint64_t size = 0;
    };
    std::optional<SessionFile> session;
};

struct PiecePlan {
    std::vector<Piece> pieces;
    // What report.json says of the plan: "crash_place",
    // "previous_run_ends_with_rejected_launch", "session_file".
    base::json::Object report;
    // With a crash's place: whether a rejected launch wrote the last line
    // before it, that line's time, and how far back the crash's lines go.
    bool rejected_launch_last = false;
    std::optional<std::uint64_t> last_line_ms;
    std::uint64_t crash_since_ms = 0;
};

[[nodiscard]] PiecePlan plan_pieces(const AutoPackageRequest& request, const LogFolderFacts& facts);

// The plan as the log shows it: [("entry", "part", budget), …].
[[nodiscard]] std::string pieces_text(const std::vector<Piece>& pieces);

}  // namespace halvern::app::diagnostics::auto_reports

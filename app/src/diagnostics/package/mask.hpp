#pragma once
// The secrets mask every text of a report passes on its way in: log files,
// the flight recorder's lines and config.json. Line by line it writes
// "<masked>" over the ICE password of an SDP (`a=ice-pwd:`), the values of
// fields and JSON members named like a secret (`name=value`,
// `name="…"`, `"name": …`, also JSON quoted inside a log field), the code
// of a `pairing_code` message, a link's `startapp=` value, and the body
// of every PEM private key block, also one that spans lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/src/diagnostics/zip/zip.hpp"

namespace halvern::app::diagnostics::package {

inline constexpr std::string_view kMasked = "<masked>";

// Streams bytes through the mask; a line is judged once whole (a line
// longer than `kLongLine` is judged in parts of that size).
class LineMask final : public zip::StreamFilter {
public:
    static constexpr std::size_t kLongLine = 262'144;

    void feed(std::string_view in, std::string& out) override;
    void finish(std::string& out) override;

    // Values written over so far.
    [[nodiscard]] std::uint64_t masked() const { return masked_; }

private:
    void line(std::string_view text, std::string& out);

    std::string pending_;
    std::uint64_t masked_ = 0;
    bool in_key_block_ = false;
    bool block_body_written_ = false;
};

// One line (no line feed in it) with its secrets written over; `masked`
// grows by the values replaced.
[[nodiscard]] std::string mask_line(std::string_view line, std::uint64_t& masked);

// The debug line of an entry that had something masked (none when nothing was).
void note_masked(std::string_view file, std::uint64_t masked);

// A text through the mask in its own storage (the text grows at most by
// what the marks add; no second copy of it is made).
std::uint64_t mask_in_place(std::string& text);

// A whole text through the mask.
[[nodiscard]] std::string mask_text(std::string_view text, std::uint64_t& masked);

}  // namespace halvern::app::diagnostics::package

#pragma once
// The small text forms clipboard sync needs in both directions: Windows line
// ends for what goes onto the PC's clipboard, the fingerprint that tells a
// text that just crossed from a new one, and the cut of a PC text into
// chunks that each fit one data-channel message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvern::core::clipboard {

// Every LF not already preceded by CR becomes CR LF; a text without a bare LF
// is given back as it is, without a copy.
using CrlfText = std::variant<std::string_view, std::string>;
[[nodiscard]] CrlfText lf_to_crlf(std::string_view text);
[[nodiscard]] std::string_view view_of(const CrlfText& text);

// SipHash-1-3 under the all-zero key over the text's UTF-8 bytes and one
// 0xFF byte (so that "" and a text of one 0xFF never meet by chance).
[[nodiscard]] std::uint64_t text_fingerprint(std::string_view text);

// The bytes one character (a UTF-8 sequence starting at `lead`) takes inside
// a JSON string, escapes included.
[[nodiscard]] std::size_t json_size_of_char(std::string_view one_char);

inline constexpr std::size_t kChunkBudget = 4000;

// Cuts a UTF-8 text into chunks of whole characters whose JSON size is at
// most `budget` each (one character over the budget on its own still makes
// a chunk). Joined in order they give the text back byte for byte.
[[nodiscard]] std::vector<std::string_view> cut_into_chunks(std::string_view text,
                                                            std::size_t budget = kChunkBudget);

}  // namespace halvern::core::clipboard

/*
 * Overload resolution on the packet type picks the length and the writer. The two must agree:
 * `Writer::header` stores the word count less one, and a reader finds the next packet by it.
 */
#pragma once
// Per-kind lengths and writers behind `rtcp_length_words` and `write_to`.
// `write` assumes the writer has room for 4 x `words` bytes.

#include <cstddef>

#include "media/rtcp/detail/bytes.hpp"
#include "media/rtcp/packets.hpp"

namespace pelago::rtcp::detail {

std::size_t words(const SenderReport& p);
std::size_t words(const ReceiverReport& p);
std::size_t words(const ExtendedReport& p);
std::size_t words(const Descriptions& p);
std::size_t words(const Goodbye& p);
std::size_t words(const Nack& p);
std::size_t words(const Pli& p);
std::size_t words(const Fir& p);
std::size_t words(const Twcc& p);
std::size_t words(const Remb& p);
// The payload is rounded up to whole words: 5 bytes give 3 + 2 = 5 words, the last 3 bytes being
// padding that `write` fills.
std::size_t words(const AppSpecificFeedback& p);

void write(const SenderReport& p, Writer& w);
void write(const ReceiverReport& p, Writer& w);
void write(const ExtendedReport& p, Writer& w);
void write(const Descriptions& p, Writer& w);
void write(const Goodbye& p, Writer& w);
void write(const Nack& p, Writer& w);
void write(const Pli& p, Writer& w);
void write(const Fir& p, Writer& w);
void write(const Twcc& p, Writer& w);
void write(const Remb& p, Writer& w);
void write(const AppSpecificFeedback& p, Writer& w);

}  // namespace pelago::rtcp::detail

// Whatever parse_sdp reads, the writer writes back as text that reads as
// the same description (less what the writer leaves out by rule), and that
// text is a fixed point of writing.
//
// A text parse_sdp refuses has nothing to write back, and the target says so
// to libFuzzer (-1), which then keeps it out of the corpus whatever it
// covered: the runs go to mutations of texts that read, each a round trip.
// How the reader refuses is sdp_parse's to fuzz; here the refusals of
// mutated texts, nearly all of them, brought most of the features the fuzzer
// kept, and the bookkeeping of those features was most of its time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/quiet_log.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/tests/round_trip.hpp"
#include "media/sdp/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    auto first = pelago::sdp::parse_sdp(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first) return -1;
    const std::string text = pelago::sdp::write_sdp(first->description);
    auto again = pelago::sdp::parse_sdp(text);
    if (!again) std::abort();
    if (!(again->description == pelago::sdp::testing::normalised_for_round_trip(first->description))) std::abort();
    if (pelago::sdp::write_sdp(again->description) != text) std::abort();
    return 0;
}

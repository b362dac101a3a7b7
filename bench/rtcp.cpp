// Reading and writing a typical compound RTCP packet: a receiver report with
// one block followed by transport-wide feedback for 50 ms of video (25
// packets with two losses). Items per second are compounds per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <vector>

#include "media/rtcp/compound.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/twcc/recv_register.hpp"

namespace {

using namespace pelago::rtcp;

std::vector<Rtcp> typical_compound() {
    TwccRecvRegister reg(100);
    const pelago::Instant t0 = pelago::Instant{} + std::chrono::hours(1);
    // Sequence numbers run from 1000 to 1026; skipping 1009 and 1017 leaves 25 arrivals, with a
    // gap on either side of received runs.
    for (std::uint16_t s = 0; s < 27; ++s) {
        if (s == 9 || s == 17) continue;
        record_twcc_arrival(reg, static_cast<std::uint16_t>(1000 + s), t0 + std::chrono::microseconds(1900 * s));
    }
    // The report time must follow the arrivals: the last one is at 26 * 1900 us = 49.4 ms, before
    // the 52 ms used here.
    Twcc twcc = *build_twcc_report(reg, 1200, t0 + std::chrono::milliseconds(52));
    twcc.sender_ssrc = 0x1234;
    twcc.ssrc = 0x5678;
    return {ReceiverReport{0x1234, {{0x5678, 3, 12, 0x10400, 220, 0xAABBCCDD, 6553}}}, std::move(twcc)};
}

// Sizes the buffer in a first pass, then writes the packets back to back. The length in 32-bit
// words, times 4, has to agree with what write_to returns, since the whole buffer is handed back.
std::vector<std::uint8_t> write_compound(const std::vector<Rtcp>& packets) {
    std::size_t len = 0;
    for (const auto& p : packets) len += 4 * rtcp_length_words(p);
    std::vector<std::uint8_t> out(len);
    std::size_t at = 0;
    for (const auto& p : packets) at += write_to(p, std::span(out).subspan(at));
    return out;
}

void BM_Rtcp_WriteRrTwcc(benchmark::State& state) {
    const auto packets = typical_compound();
    // Allocated once, outside the timed loop, so that an iteration measures serialising alone;
    // each one overwrites the same bytes from offset 0.
    std::vector<std::uint8_t> out(1200);
    for (auto _ : state) {
        std::size_t at = 0;
        for (const auto& p : packets) at += write_to(p, std::span(out).subspan(at));
        // Together these two make the written bytes count as observed, so the compiler cannot drop
        // the writes.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(write_compound(packets).size()) + " bytes");
}

void BM_Rtcp_ReadRrTwcc(benchmark::State& state) {
    const auto bytes = write_compound(typical_compound());
    std::deque<Rtcp> out;
    for (auto _ : state) {
        read_rtcp_compound(bytes, out);
        if (out.size() != 2) state.SkipWithError("compound not read");
        // Emptied each turn so that the check for two packets applies to a single compound.
        out.clear();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

BENCHMARK(BM_Rtcp_WriteRrTwcc);
BENCHMARK(BM_Rtcp_ReadRrTwcc);

}  // namespace

BENCHMARK_MAIN();

// write_sdp of a typical answer (H.264 with RTX, the data channel, four
// candidates) beside GStreamer's writer on the same answer, parsed by
// GStreamer once outside the loop; and the builder that makes the answer.
#include <benchmark/benchmark.h>
#include <gst/sdp/gstsdpmessage.h>

#include "media/ice/addr.hpp"
#include "media/sdp/local.hpp"
#include "media/sdp/tests/fake_session.hpp"
#include "media/sdp/write.hpp"

namespace {

using namespace pelago;
using namespace pelago::sdp;

// The two arguments of build_local_description, kept together so that each benchmark starts from
// the same answer.
struct Answer {
    testing::FakeSession session;
    LocalDescriptionInputs inputs;
};

// Built on the first call and shared by reference after that. Each benchmark calls it before its
// timed loop, so the setup is never counted.
const Answer& typical() {
    static const Answer a = [] {
        Answer out;
        // Mid "0" and the pair 108, 109 come back below: the codec record takes the same pair, and
        // the send entry is keyed by the same mid.
        LocalMedia v = testing::media("0", 0, MediaKind::Video, {108, 109});
        v.extensions = ExtensionMap::standard();
        out.session.media_list = {v};
        out.session.channel = DataChannelLine{Mid::from_str("1"), 1};
        out.session.config = {testing::h264_record(108, 109)};
        out.session.send[Mid::from_str("0")] = {{3735928559u, 4276215469u}};
        // Candidates 0 and 1 are host, 2 and 3 server reflexive. Ports run from 50000 to 50003,
        // and the preference falls from 65535 to 65532, so no two priorities are built from the
        // same inputs.
        for (std::uint16_t i = 0; i < 4; ++i) {
            Candidate c;
            c.foundation = std::to_string(1000 + i);
            c.priority = ice::candidate_priority(i < 2 ? ice::CandidateKind::Host : ice::CandidateKind::ServerReflexive,
                                                 static_cast<std::uint16_t>(65535 - i));
            c.addr = ice::SocketAddr{*ice::IpAddr::parse(i < 2 ? "192.168.1.20" : "203.0.113.7"),
                                     static_cast<std::uint16_t>(50000 + i)};
            c.kind = i < 2 ? ice::CandidateKind::Host : ice::CandidateKind::ServerReflexive;
            // Only a reflexive candidate has a related address; both name the first host
            // candidate's, port 50000.
            if (i >= 2) c.raddr = ice::SocketAddr{*ice::IpAddr::parse("192.168.1.20"), 50000};
            out.inputs.candidates.push_back(c);
        }
        out.inputs.ice_ufrag = "Q3xk";
        out.inputs.ice_pwd = "2xWq0cVn1H8yZk4mT7rP5sLd";
        // 32 bytes is the length of a SHA-256 digest.
        out.inputs.fingerprint = Fingerprint{"sha-256", std::vector<std::uint8_t>(32, 0xC3)};
        out.inputs.setup = Setup::Active;
        return out;
    }();
    return a;
}

void BM_WriteSdp(benchmark::State& state) {
    // Built once out here, so the loop times the writing alone.
    const SessionDescription d = build_local_description(typical().session, typical().inputs);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = write_sdp(d);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteSdp);

void BM_GstSdpAsText(benchmark::State& state) {
    const std::string text = write_sdp(build_local_description(typical().session, typical().inputs));
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    // After a failed parse the loop runs no iterations, and control still reaches the free below.
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     msg) != GST_SDP_OK)
        state.SkipWithError("gst parse failed");
    std::size_t bytes = 0;
    for (auto _ : state) {
        gchar* out = gst_sdp_message_as_text(msg);
        // The text comes back without its length, so this scan is timed along with the writing.
        bytes = std::char_traits<char>::length(out);
        benchmark::DoNotOptimize(out);
        // Freed inside the loop, as the string in BM_WriteSdp is destroyed there, so both pay for
        // their allocation.
        g_free(out);
    }
    gst_sdp_message_free(msg);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GstSdpAsText);

void BM_BuildLocalDescription(benchmark::State& state) {
    const Answer& a = typical();
    for (auto _ : state) {
        // The timing includes destroying the description at the end of each pass.
        SessionDescription d = build_local_description(a.session, a.inputs);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_BuildLocalDescription);

}  // namespace

BENCHMARK_MAIN();

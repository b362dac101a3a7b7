#include "transport/webrtc/sdp_reading.hpp"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "base/ascii.hpp"
#include "media/ice/candidate_line.hpp"
#include "transport/webrtc/detail/sdp_text.hpp"

namespace halvern::transport::webrtc {
namespace {

using detail::for_each_line;
using detail::tokens;
using detail::trim_unicode;

std::optional<std::string> first_rest(std::string_view sdp, std::string_view prefix) {
    std::optional<std::string> found;
    for_each_line(sdp, [&](std::string_view l) {
        if (!l.starts_with(prefix)) return false;
        found = std::string(l.substr(prefix.size()));
        return true;
    });
    return found;
}

struct MlineSummary {
    std::string kind;
    std::string mid = "-";
    std::string dir = "-";
    std::vector<std::pair<std::string, std::string>> rtpmap;
    std::vector<std::string> ext;
    std::map<std::string, std::string> fmtp;
};

bool equals_h264(std::string_view name) { return base::iequals_ascii(name, "h264"); }

std::string codec_list(const MlineSummary& m) {
    std::vector<std::string> entries;
    std::map<std::string, std::uint32_t> others;
    for (const auto& [pt, encoding] : m.rtpmap) {
        std::string_view name = std::string_view(encoding).substr(0, encoding.find('/'));
        if (!equals_h264(name)) {
            ++others[std::string(name)];
            continue;
        }
        std::string profile = "-";
        std::string mode = "-";
        bool have_profile = false;
        bool have_mode = false;
        auto params = m.fmtp.find(pt);
        std::string_view rest = params == m.fmtp.end() ? std::string_view{} : std::string_view(params->second);
        while (params != m.fmtp.end()) {
            std::size_t semi = rest.find(';');
            std::string_view piece = trim_unicode(rest.substr(0, semi));
            if (!have_profile && piece.starts_with("profile-level-id=")) {
                profile = std::string(piece.substr(17));
                have_profile = true;
            }
            if (!have_mode && piece.starts_with("packetization-mode=")) {
                mode = std::string(piece.substr(19));
                have_mode = true;
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
        entries.push_back(fmt::format("{}:H264(profile={},mode={})", pt, profile, mode));
    }
    for (const auto& [name, count] : others) {
        entries.push_back(count == 1 ? name : fmt::format("{}x{}", name, count));
    }
    return fmt::format("{}", fmt::join(entries, ","));
}

// The rest of a line cut at its first space, or none without a space.
std::optional<std::pair<std::string_view, std::string_view>> cut_at_space(std::string_view rest) {
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    return std::pair{rest.substr(0, sp), rest.substr(sp + 1)};
}

}  // namespace

std::string summarize_sdp(std::string_view sdp) {
    std::vector<MlineSummary> mlines;
    std::optional<std::string> setup;
    std::string ufrag = "-";
    std::map<std::string, std::uint32_t> candidates;

    for_each_line(sdp, [&](std::string_view l) {
        if (!setup && l.starts_with("a=setup:")) setup = std::string(l.substr(8));
        if (l.size() < 2) return false;
        if (l.starts_with("m=")) {
            auto t = tokens(l.substr(2));
            mlines.emplace_back().kind = t.empty() ? std::string("?") : std::string(t[0]);
            return false;
        }
        if (l.size() >= 12 && l.starts_with("a=ice-ufrag:")) ufrag = std::string(l.substr(12));
        if (l.size() >= 12 && l.starts_with("a=candidate:")) {
            auto t = tokens(l.substr(12));
            std::string type = "?";
            for (std::size_t i = 0; i < t.size(); ++i) {
                if (t[i] == "typ") {
                    if (i + 1 < t.size()) type = std::string(t[i + 1]);
                    break;
                }
            }
            auto& n = candidates[type];
            if (n != UINT32_MAX) ++n;
            return false;
        }
        if (mlines.empty()) return false;
        MlineSummary& m = mlines.back();
        if (l.starts_with("a=mid:")) {
            m.mid = std::string(l.substr(6));
        } else if (l.starts_with("a=rtpmap:")) {
            if (auto cut = cut_at_space(l.substr(9))) m.rtpmap.emplace_back(cut->first, cut->second);
        } else if (l.starts_with("a=fmtp:")) {
            if (auto cut = cut_at_space(l.substr(7))) m.fmtp[std::string(cut->first)] = std::string(cut->second);
        } else if (l.starts_with("a=extmap:")) {
            std::string_view rest = l.substr(9);
            std::size_t sp = rest.find(' ');
            std::string_view id = rest.substr(0, sp);
            std::string_view remainder = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
            auto t = tokens(remainder);
            std::string_view uri = t.empty() ? std::string_view{} : t[0];
            std::size_t cut = uri.find_last_of("/:");
            std::string_view name = cut == std::string_view::npos ? uri : uri.substr(cut + 1);
            m.ext.push_back(fmt::format("{}:{}", id, name));
        } else if (l == "a=sendrecv" || l == "a=sendonly" || l == "a=recvonly" || l == "a=inactive") {
            m.dir = std::string(l.substr(2));
        }
        return false;
    });

    std::string out;
    for (const MlineSummary& m : mlines) {
        out += fmt::format("m={} mid={} dir={} codecs=[{}] ext=[{}]; ", m.kind, m.mid, m.dir, codec_list(m),
                           fmt::join(m.ext, ","));
    }
    std::vector<std::string> counts;
    for (const auto& [type, n] : candidates) counts.push_back(fmt::format("{}={}", type, n));
    out += fmt::format("candidates=[{}] ufrag={} setup={}", fmt::join(counts, ","), ufrag, setup.value_or("-"));
    return out;
}

std::optional<std::string> sdp_ice_ufrag(std::string_view sdp) { return first_rest(sdp, "a=ice-ufrag:"); }

std::optional<std::string> sdp_first_mid(std::string_view sdp) { return first_rest(sdp, "a=mid:"); }

base::Result<pelago::ice::Candidate> srflx_candidate(const pelago::ice::SocketAddr& mapped,
                                                    const pelago::ice::IpAddr& base_ip, std::uint16_t base_port) {
    std::string line = fmt::format("candidate:2 1 udp 1694498815 {} {} typ srflx raddr {} rport {}",
                                   mapped.ip.to_string(), mapped.port, base_ip.to_string(), base_port);
    auto candidate = pelago::ice::read_candidate_line(line);
    if (!candidate) {
        return base::fail(base::Error(candidate.error().text()).context(fmt::format("bad srflx candidate line {}", line)));
    }
    // The session sends this local candidate's traffic from its base.
    candidate->base = pelago::ice::SocketAddr{base_ip, base_port};
    return *candidate;
}

}  // namespace halvern::transport::webrtc

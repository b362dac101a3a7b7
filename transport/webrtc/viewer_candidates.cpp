#include "transport/webrtc/viewer_candidates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "media/ice/candidate_line.hpp"
#include "transport/webrtc/detail/sdp_text.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {
namespace {

using detail::for_each_line;
using detail::tokens;
using pelago::ice::Candidate;
using pelago::ice::CandidateKind;

std::string list_text(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, ", ")); }

// Counts the candidate in the current generation's mix unless its address
// was counted before; false when it was (or the kept addresses are full).
enum class Mix { Counted, Repeated, Full };
Mix count_in_mix(ViewerCandidates& v, const Candidate& c) {
    if (std::find(v.mix_addresses.begin(), v.mix_addresses.end(), c.addr) != v.mix_addresses.end()) {
        return Mix::Repeated;
    }
    if (v.mix_addresses.size() >= kMaxSignalledAddresses) return Mix::Full;
    v.mix_addresses.push_back(c.addr);
    if (c.kind == CandidateKind::Relayed) {
        ++v.viewer_relays;
    } else {
        ++v.viewer_other;
    }
    return Mix::Counted;
}

void note_past_cap(ViewerCandidates& v, const Candidate& c) {
    if (v.past_cap != UINT32_MAX) ++v.past_cap;
    HLOG_DEBUG(kTarget, "remote candidate past the addresses the peer keeps: handed to pelago, not recorded",
               {"addr", c.addr.to_string()}, {"kept", kMaxSignalledAddresses}, {"past_cap", v.past_cap});
}

struct Section {
    std::vector<std::string> lines;
    std::optional<std::string> mid;
    std::optional<std::string> ufrag;
    std::optional<std::uint16_t> index;
};

}  // namespace

std::optional<std::string> mdns_host_name(std::string_view candidate) {
    auto t = tokens(candidate);
    if (t.size() < 5) return std::nullopt;
    std::string lower = base::ascii_lower(t[4]);
    if (lower.size() >= 6 && lower.ends_with(".local")) return std::string(t[4]);
    return std::nullopt;
}

CandidateIdentity candidate_identity(std::string_view candidate) {
    auto t = tokens(candidate);
    CandidateIdentity id;
    if (t.size() >= 3) id.first = base::ascii_lower(t[2]);
    if (t.size() >= 6) id.second = std::string(t[5]);
    return id;
}

std::optional<IceCandidate> with_resolved_address(const IceCandidate& signal, const pelago::ice::IpAddr& addr) {
    auto name = mdns_host_name(signal.candidate);
    if (!name) return std::nullopt;
    IceCandidate out = signal;
    std::string text = addr.to_string();
    std::string& c = out.candidate;
    for (std::size_t at = c.find(*name); at != std::string::npos; at = c.find(*name, at + text.size())) {
        c.replace(at, name->size(), text);
    }
    return out;
}

bool record_signalled_candidate(std::vector<Candidate>& list, const Candidate& c) {
    for (Candidate& known : list) {
        if (known.addr == c.addr) {
            known = c;
            return true;
        }
    }
    if (list.size() >= kMaxSignalledAddresses) return false;
    list.push_back(c);
    return true;
}

OfferCandidates parse_offer_candidates(std::string_view sdp) {
    std::vector<Section> sections(1);
    std::size_t mlines = 0;
    for_each_line(sdp, [&](std::string_view l) {
        if (l.size() < 2) return false;
        if (l.starts_with("m=")) {
            Section s;
            if (mlines <= 65'535) s.index = static_cast<std::uint16_t>(mlines);
            ++mlines;
            sections.push_back(std::move(s));
        } else if (l.starts_with("a=mid:")) {
            sections.back().mid = std::string(l.substr(6));
        } else if (l.starts_with("a=ice-ufrag:")) {
            sections.back().ufrag = std::string(l.substr(12));
        } else if (l.starts_with("a=candidate:")) {
            sections.back().lines.emplace_back(l.substr(2));
        }
        return false;
    });
    OfferCandidates out;
    const std::optional<std::string>& session_ufrag = sections.front().ufrag;
    for (const Section& s : sections) {
        const std::optional<std::string>& ufrag = s.ufrag ? s.ufrag : session_ufrag;
        for (const std::string& line : s.lines) {
            auto parsed = pelago::ice::read_candidate_line(line);
            if (parsed) {
                out.parsed.push_back(std::move(*parsed));
                continue;
            }
            auto name = mdns_host_name(line);
            if (!name) {
                out.rejected.push_back(parsed.error().text());
                continue;
            }
            IceCandidate signal{line, s.mid, s.index, ufrag};
            if (ufrag) {
                auto t = tokens(line);
                bool has_ufrag = std::find(t.begin() + std::min<std::size_t>(7, t.size()), t.end(), "ufrag") != t.end();
                if (!has_ufrag) signal.candidate = fmt::format("{} ufrag {}", line, *ufrag);
            }
            out.mdns.push_back(MdnsCandidate{std::move(signal), std::move(*name)});
        }
    }
    return out;
}

void log_offer_candidates(const OfferCandidates& c, std::string_view source) {
    std::size_t lines = c.parsed.size() + c.mdns.size() + c.rejected.size();
    if (lines == 0) return;
    std::vector<std::string> names;
    for (const MdnsCandidate& m : c.mdns) names.push_back(m.name);
    HLOG_DEBUG(kTarget,
               "the viewer's SDP carries candidates: parsed ones pelago adds itself, mDNS hosts go to the lookup "
               "(pelago cannot read a name), rejected ones are not used",
               {"source", source}, {"lines", lines}, {"parsed", c.parsed.size()}, {"mdns", c.mdns.size()},
               {"mdns_names", list_text(names)}, {"rejected", c.rejected.size()},
               {"rejected_lines", list_text(c.rejected)});
}

void start_mix_from_offer(ViewerCandidates& v, const OfferCandidates& offer) {
    for (const Candidate& c : offer.parsed) {
        if (!record_signalled_candidate(v.signalled_candidates, c)) note_past_cap(v, c);
    }
    for (const Candidate& c : v.signalled_candidates) (void)count_in_mix(v, c);
}

std::uint32_t add_offer_to_mix(ViewerCandidates& v, const OfferCandidates& offer) {
    std::uint32_t again = 0;
    for (const Candidate& c : offer.parsed) {
        const Mix counted = count_in_mix(v, c);
        if (counted == Mix::Repeated) ++again;
        if (counted == Mix::Full) note_past_cap(v, c);
        if (!record_signalled_candidate(v.signalled_candidates, c)) note_past_cap(v, c);
    }
    return again;
}

void take_remote_candidate(ViewerCandidates& v, MdnsBook& book, CandidateHost& host, IceCandidate signal) {
    if (signal.candidate.empty()) {
        HLOG_DEBUG(kTarget, "viewer: end of candidates", {"ufrag", signal.usernameFragment.value_or("")});
        return;
    }
    auto parsed = pelago::ice::read_candidate_line(signal.candidate);
    if (!parsed) {
        if (auto name = mdns_host_name(signal.candidate)) {
            add_viewer_candidate(v, book, host, signal, *name, "trickle");
            return;
        }
        HLOG_INFO(kTarget, fmt::format("remote candidate rejected: {}", parsed.error().text()),
                  {"candidate", signal.candidate});
        return;
    }
    Candidate& c = *parsed;
    HLOG_INFO(kTarget, "remote candidate", {"kind", pelago::ice::to_sdp_word(c.kind)}, {"addr", c.addr.to_string()},
              {"proto", pelago::ice::to_sdp_word(c.proto)}, {"prio", c.priority},
              {"ufrag", signal.usernameFragment.value_or("")});
    std::optional<std::string> ufrag = signal.usernameFragment ? signal.usernameFragment : c.ufrag;
    bool current = !v.current_ufrag || !ufrag || *ufrag == *v.current_ufrag;
    if (!current) {
        HLOG_DEBUG(kTarget,
                   "remote candidate of a replaced ICE generation: not counted as the viewer's current kind of "
                   "candidate",
                   {"ufrag", *ufrag}, {"current", *v.current_ufrag});
    } else {
        switch (count_in_mix(v, c)) {
            case Mix::Counted: break;
            case Mix::Repeated:
                HLOG_DEBUG(kTarget,
                           "remote candidate signalled before in this ICE generation (in an offer, or trickled): "
                           "counted once in the viewer's mix",
                           {"addr", c.addr.to_string()}, {"viewer_relays", v.viewer_relays},
                           {"viewer_other", v.viewer_other});
                break;
            case Mix::Full: note_past_cap(v, c); break;
        }
    }
    if (!record_signalled_candidate(v.signalled_candidates, c)) note_past_cap(v, c);
    host.forget_relay_destinations();
    host.add_remote_candidate(std::move(c));
}

void add_viewer_candidate(ViewerCandidates& v, MdnsBook& book, CandidateHost& host, const IceCandidate& signal,
                          const std::string& name, std::string_view source) {
    if (!host.accept_mdns_candidate(signal, name)) {
        HLOG_TRACE(kTarget, "mDNS candidate dropped by the host's hooks", {"source", source});
        return;
    }
    const std::string key = base::ascii_lower(name);
    enum class Found { Resolved, Waiting, New, TooManyNames, TooManyWaiting } found;
    pelago::ice::IpAddr resolved;
    bool duplicate = false;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(book.mutex);
        auto it = book.entries.find(key);
        if (it == book.entries.end()) {
            if (book.entries.size() >= kMaxMdnsNames) {
                found = Found::TooManyNames;
            } else {
                book.entries.emplace(key, MdnsBook::Waiting{{signal}});
                found = Found::New;
            }
        } else if (auto* r = std::get_if<MdnsBook::Resolved>(&it->second)) {
            resolved = r->addr;
            found = Found::Resolved;
        } else {
            auto& list = std::get<MdnsBook::Waiting>(it->second).signals;
            auto identity = candidate_identity(signal.candidate);
            duplicate = std::any_of(list.begin(), list.end(), [&](const IceCandidate& w) {
                return w.usernameFragment == signal.usernameFragment && candidate_identity(w.candidate) == identity;
            });
            found = Found::Waiting;
            if (!duplicate && list.size() >= kMaxWaitingPerName) {
                found = Found::TooManyWaiting;
            } else if (!duplicate) {
                list.push_back(signal);
            }
            waiting = list.size();
        }
    }
    const std::string ufrag = signal.usernameFragment.value_or("");
    switch (found) {
        case Found::Resolved: {
            HLOG_DEBUG(kTarget, "mdns name already resolved: the candidate goes in with that address, no lookup",
                       {"name", name}, {"addr", resolved.to_string()}, {"source", source}, {"ufrag", ufrag});
            auto rewritten = with_resolved_address(signal, resolved);
            if (!rewritten) {
                HLOG_DEBUG(kTarget, "the candidate names no mdns host after all; not used",
                           {"candidate", signal.candidate});
                return;
            }
            take_remote_candidate(v, book, host, std::move(*rewritten));
            return;
        }
        case Found::Waiting:
            HLOG_DEBUG(kTarget,
                       "mdns name already being resolved: no second lookup (duplicate=true: this very candidate "
                       "already waits for it; false: it goes in with the others when the name resolves)",
                       {"name", name}, {"source", source}, {"ufrag", ufrag}, {"waiting", waiting},
                       {"duplicate", duplicate});
            return;
        case Found::TooManyNames:
            HLOG_DEBUG(kTarget, "mdns candidate dropped: the peer already resolves as many names as it keeps",
                       {"name", name}, {"source", source}, {"names", kMaxMdnsNames});
            return;
        case Found::TooManyWaiting:
            HLOG_DEBUG(kTarget, "mdns candidate dropped: as many candidates as the peer keeps already wait for its name",
                       {"name", name}, {"source", source}, {"waiting", waiting});
            return;
        case Found::New: break;
    }
    auto interfaces = host.local_interfaces();
    std::vector<std::string> texts;
    for (const auto& ip : interfaces) texts.push_back(ip.to_string());
    HLOG_DEBUG(kTarget, "resolving mdns candidate", {"name", name}, {"source", source}, {"ufrag", ufrag},
               {"interfaces", list_text(texts)});
    host.start_mdns_lookup(std::move(interfaces), name, key);
}

}  // namespace halvern::transport::webrtc

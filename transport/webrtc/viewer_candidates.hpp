#pragma once
// The viewer's ICE candidates as they reach the peer: inside an offer or a
// re-offer, and one at a time as trickled signals. Offer lines are sorted
// (the session reads the usable ones itself), trickled ones are counted in
// the viewer's candidate mix, recorded and handed to the session, and
// candidates whose address is an mDNS host name wait for a lookup of that
// name.
//
// Bounds: a viewer can signal any number of candidates, so the peer keeps
// at most 64 addresses (past that a candidate is still handed to the
// session, but neither recorded nor counted in the mix), and at most 16
// mDNS names with 8 waiting candidates each (past that it is dropped and no
// lookup starts): every new name multicasts a query.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "media/ice/candidate.hpp"
#include "transport/webrtc/viewer_signal.hpp"

namespace halvern::transport::webrtc {

inline constexpr std::size_t kMaxSignalledAddresses = 64;
inline constexpr std::size_t kMaxMdnsNames = 16;
inline constexpr std::size_t kMaxWaitingPerName = 8;

struct MdnsCandidate {
    IceCandidate signal;
    std::string name;
};

struct OfferCandidates {
    std::vector<pelago::ice::Candidate> parsed;  // lines the session can use as they are
    std::vector<MdnsCandidate> mdns;             // lines whose address is an mDNS host name
    std::vector<std::string> rejected;           // the parser's error text per other line
};

// The peer's map of mDNS names (lowercased) to the candidates waiting for
// them or the address found; shared with the peer's lookup tasks.
struct MdnsBook {
    struct Waiting {
        std::vector<IceCandidate> signals;  // in arrival order; the first started the lookup
    };
    struct Resolved {
        pelago::ice::IpAddr addr;
    };
    using Entry = std::variant<Waiting, Resolved>;

    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

// The viewer's candidates of the current ICE generation, and every remote
// candidate signalled, by address.
struct ViewerCandidates {
    std::optional<std::string> current_ufrag;
    std::vector<pelago::ice::SocketAddr> mix_addresses;
    std::uint32_t viewer_relays = 0;
    std::uint32_t viewer_other = 0;
    std::vector<pelago::ice::Candidate> signalled_candidates;
    // Candidates past the kept addresses: handed on, not recorded.
    std::uint32_t past_cap = 0;
};

// What handling a viewer candidate needs of the rest of the peer.
class CandidateHost {
public:
    virtual ~CandidateHost() = default;
    // Gives the session a remote candidate; it may refuse or ignore it.
    virtual void add_remote_candidate(pelago::ice::Candidate c) = 0;
    // A trickled candidate was recorded: the output drive's memo of relay
    // destinations is stale.
    virtual void forget_relay_destinations() = 0;
    // The host's hooks: whether an mDNS candidate may go on (true without
    // hooks).
    virtual bool accept_mdns_candidate(const IceCandidate& signal, std::string_view name) = 0;
    // Starts the lookup task of a new mDNS name, asking from `interfaces`.
    virtual void start_mdns_lookup(std::vector<pelago::ice::IpAddr> interfaces, std::string name, std::string key) = 0;
    // The outward-facing local addresses to ask from.
    virtual std::vector<pelago::ice::IpAddr> local_interfaces() = 0;
};

[[nodiscard]] OfferCandidates parse_offer_candidates(std::string_view sdp);
void log_offer_candidates(const OfferCandidates& candidates, std::string_view source);
// The connection address of a candidate text when it ends in ".local" (any
// case), as written.
[[nodiscard]] std::optional<std::string> mdns_host_name(std::string_view candidate);
// The transport (lowercased) and the port of a candidate text, as written.
using CandidateIdentity = std::pair<std::optional<std::string>, std::optional<std::string>>;
[[nodiscard]] CandidateIdentity candidate_identity(std::string_view candidate);
// The signal with its mDNS name replaced by `addr`; none without a name.
[[nodiscard]] std::optional<IceCandidate> with_resolved_address(const IceCandidate& signal,
                                                                const pelago::ice::IpAddr& addr);
// Replaces the candidate of the same address, else appends (up to the
// kept addresses). False when the list was full.
bool record_signalled_candidate(std::vector<pelago::ice::Candidate>& list, const pelago::ice::Candidate& c);
// Starts the mix from an offer's parsed candidates: each recorded, each
// address counted once.
void start_mix_from_offer(ViewerCandidates& v, const OfferCandidates& offer);

// A re-offer's parsed candidates: each counted once per address in the
// current generation's mix and recorded; how many were in it already.
std::uint32_t add_offer_to_mix(ViewerCandidates& v, const OfferCandidates& offer);
void take_remote_candidate(ViewerCandidates& v, MdnsBook& book, CandidateHost& host, IceCandidate signal);
void add_viewer_candidate(ViewerCandidates& v, MdnsBook& book, CandidateHost& host, const IceCandidate& signal,
                          const std::string& name, std::string_view source);

}  // namespace halvern::transport::webrtc

#pragma once
// The viewer-candidate handling's view of a running peer.

#include "transport/webrtc/peer_state.hpp"

namespace halvern::transport::webrtc {

// The lookup task of one mDNS name: asks from each interface in turn, then
// delivers what waited for the name through the signal queue.
[[nodiscard]] base::rt::Awaitable<void> resolve_mdns_candidate(std::vector<pelago::ice::IpAddr> interfaces,
                                                               std::string name, std::string key,
                                                               std::shared_ptr<MdnsBook> book,
                                                               SignalQueueHandle sender, base::rt::BlockingPool& pool,
                                                               MdnsQuery query);

}  // namespace halvern::transport::webrtc

namespace halvern::transport::webrtc::detail {

// Starts the detached lookup task of a new mDNS name (the peer's own side
// of the book and of the signal queue).
void start_peer_mdns_lookup(PeerState& peer, std::vector<pelago::ice::IpAddr> interfaces, std::string name,
                            std::string key);

class PeerCandidates final : public CandidateHost {
public:
    explicit PeerCandidates(PeerState& peer) : peer_(peer) {}
    void add_remote_candidate(pelago::ice::Candidate c) override { peer_.rtc->add_remote_ice_candidate(std::move(c)); }
    void forget_relay_destinations() override { peer_.paths.relay_destinations.clear(); }
    bool accept_mdns_candidate(const IceCandidate& signal, std::string_view name) override {
        return !peer_.hooks || peer_.hooks->accept_mdns_candidate(signal, name);
    }
    void start_mdns_lookup(std::vector<pelago::ice::IpAddr> interfaces, std::string name, std::string key) override {
        start_peer_mdns_lookup(peer_, std::move(interfaces), std::move(name), std::move(key));
    }
    std::vector<pelago::ice::IpAddr> local_interfaces() override { return peer_.addresses.own_addresses; }

private:
    PeerState& peer_;
};

}  // namespace halvern::transport::webrtc::detail

/*
 * Joins a simulated browser and an `Rtc` through two adapters that the network driver calls:
 * datagrams and timeouts go in, and one datagram at a time comes out of `poll_transmit`. On the
 * browser's side a nominated ICE pair starts DTLS, the finished handshake starts SCTP, and the
 * connected association opens the channels. What happens on the way is recorded in `BrowserPeer`
 * and `RtcSide`, which tests read directly. `TwoEnds` builds and negotiates everything in its
 * constructor, so a test constructs it, calls `bring_up`, and then sends and checks. The adapters
 * only hold references to the two state objects, which must outlive them.
 */
#pragma once
// Our `Rtc` against a browser-like peer over the shared simulated network
// on a manual clock. The peer is made of the stack's own machines, arranged
// as a browser arranges them: a controlling full ICE agent, the DTLS
// client, and the SCTP client that opens the channels "input" and "cursor"
// with DATA_CHANNEL_OPEN (in band, or out of band with SNAP). Nothing
// sleeps: the shared driver jumps from arrival to deadline.

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "media/dtls/connection.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "media/ice/agent.hpp"
#include "media/rtc/channel/dcep.hpp"
#include "media/rtc/rtc.hpp"
#include "media/sctp/association.hpp"
#include "media/sctp/endpoint.hpp"
#include "media/sctp/snap.hpp"
#include "media/format/codec_match.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/write.hpp"
#include "base/base64.hpp"
#include <fmt/format.h>
#include "media/testing/driver.hpp"
#include "media/testing/simnet.hpp"

namespace pelago::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The parse result is dereferenced directly, so the text must be a valid address with a port.
inline ice::SocketAddr addr(const char* text) { return *ice::SocketAddr::parse(text); }
inline simnet::Address to_net(const ice::SocketAddr& a) { return {a.ip.to_string(), a.port}; }
// The inverse of `to_net`; the host must be a numeric IP, as `to_net` writes it, and not a name.
inline ice::SocketAddr from_net(const simnet::Address& a) { return {*ice::IpAddr::parse(a.host), a.port}; }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Certificates take a while to make; every test shares these two.
inline const dtls::DtlsCert& shared_cert(int which) {
    // Function-local statics: the first call makes the provider and both certificates, and the
    // references returned stay valid until the program ends. `TwoEnds` gives number 0 to the
    // `Rtc`, and the peer uses number 1.
    static dtls::CryptoProvider provider(halvern::base::system_random(), halvern::base::system_clock());
    static const dtls::DtlsCert a = provider.generate_certificate().value();
    static const dtls::DtlsCert b = provider.generate_certificate().value();
    return which == 0 ? a : b;
}

// --- The browser-like peer -----------------------------------------------------

// A media side the peer may carry once DTLS has keyed SRTP: RTP and RTCP
// datagrams in, its own feedback out, on its own timers.
class PeerMedia {
public:
    virtual ~PeerMedia() = default;
    virtual void on_datagram(Instant now, std::span<const std::uint8_t> bytes) = 0;
    virtual void on_timeout(Instant now) = 0;
    // Gives one datagram to send on the nominated pair, or nothing. `PeerMachine` asks only when
    // neither ICE nor DTLS has something to send.
    virtual std::optional<Bytes> poll(Instant now) = 0;
    [[nodiscard]] virtual std::optional<Instant> deadline() = 0;
};

struct BrowserPeer {
    struct OpenChannel {
        std::string label;
        sctp::StreamId id = 0;
        // Set when the acknowledgement of this channel's open message is read, not when the open
        // is sent.
        bool acked = false;
        std::vector<std::pair<Instant, std::string>> received;
        bool finished = false;  // the other side reset its stream
    };

    BrowserPeer(std::uint64_t seed, const halvern::base::Clock& clock)
        : random(seed),
          provider(random, clock),
          ice(ice::IceAgentConfig{}, random),
          dtls(provider.new_dtls(shared_cert(1), clock.now()).value()),
          endpoint(sctp::Endpoint::make(sctp_config(), random).value()) {}

    // The endpoint, the association and the SNAP INIT chunk are all built from this one function,
    // so that what the INIT announces agrees with the settings the association runs on.
    static sctp::TransportConfig sctp_config() {
        sctp::TransportConfig c;
        c.mtu = 1100;
        return c;
    }

    // Must stay declared before the members below: they are initialised in declaration order, and
    // the provider, the ICE agent and the endpoint are built from it, as the DTLS connection is
    // from the provider.
    halvern::base::SeededRandom random;
    dtls::CryptoProvider provider;
    ice::IceAgent ice;
    dtls::DtlsConnection dtls;
    sctp::Endpoint endpoint;
    // Null until `connect_sctp` succeeds, which is why the senders, `progress` and the timers test
    // it first.
    std::unique_ptr<sctp::Association> association;
    sctp::AssociationHandle handle = 0;
    std::optional<Bytes> snap_local;   // with SNAP: this side's INIT chunk
    std::optional<Bytes> snap_remote;  // and the Rtc's
    std::vector<std::string> labels = {"input", "cursor"};
    // Cleared by a test that wants DTLS up without the peer starting SCTP; it is read once the
    // handshake completes.
    bool start_sctp = true;

    std::optional<ice::event::PairNominated> nominated;
    std::vector<ice::IceConnectionState> states;
    bool dtls_started = false;
    bool dtls_connected = false;
    bool peer_closed = false;  // the Rtc's close_notify came
    bool sctp_connected = false;
    std::optional<dtls::KeyingMaterial> keys;
    // Set by a test that receives media.
    PeerMedia* media = nullptr;
    std::optional<sctp::LostReason> lost;
    std::vector<OpenChannel> channels;

    // The pointer goes into the `channels` vector, so opening another channel may invalidate it.
    [[nodiscard]] OpenChannel* channel(std::string_view label) {
        for (auto& c : channels) {
            if (c.label == label) return &c;
        }
        return nullptr;
    }
    [[nodiscard]] bool all_acked() const {
        // The sizes are compared first because an empty list would otherwise pass as acknowledged:
        // before the association connects there are 0 channels against 2 labels, which gives
        // false.
        if (channels.size() != labels.size()) return false;
        for (const auto& c : channels) {
            if (!c.acked) return false;
        }
        return true;
    }

    // True means that the association took the message; its packets leave on a later `progress`.
    // Empty text travels under a PPID of its own, because the type of the message has to say that
    // it is empty.
    bool send(Instant now, std::string_view label, std::string_view text) {
        auto* c = channel(label);
        if (!association || !c) return false;
        const auto data = bytes_of(text);
        return association->write(now, c->id, text.empty() ? sctp::kPpidStringEmpty : sctp::kPpidString, data)
            .has_value();
    }
    // Any message on any stream, as a peer that breaks the rules sends it.
    bool send_raw(Instant now, sctp::StreamId id, std::uint32_t ppid, const Bytes& data) {
        if (!association) return false;
        // No `OpenChannel` is recorded for a stream opened here, so what arrives on it is read and
        // dropped unless its id belongs to a known channel.
        if (!association->has_stream(id)) (void)association->open_stream(id);
        return association->write(now, id, ppid, data).has_value();
    }
    // Resets the stream but keeps the channel's entry, so its received messages can still be read.
    // `finished` is left alone, since it tells of the other side's reset.
    bool close_channel(std::string_view label) {
        auto* c = channel(label);
        return association && c && association->reset_stream(c->id).has_value();
    }

    // Runs everything that follows from what came in, at `now`.
    void progress(Instant now) {
        // The flag makes this happen once. A later nomination, as after an ICE restart, changes
        // the path but leaves the running DTLS connection alone.
        if (nominated && !dtls_started) {
            dtls_started = true;
            (void)dtls.start(dtls::DtlsRole::Client, now);
            (void)dtls.handle_receive(now, {});
        }
        // DTLS events come before any SCTP work, so a handshake that completes in this call
        // creates the association and its first packets are handed to DTLS before the call
        // returns.
        while (auto e = dtls.poll_event()) {
            if (auto* k = std::get_if<dtls::event::SrtpKeying>(&*e)) {
                keys = k->material;
            } else if (std::holds_alternative<dtls::event::HandshakeComplete>(*e)) {
                dtls_connected = true;
                if (start_sctp) connect_sctp(now);
            } else if (auto* data = std::get_if<dtls::event::ApplicationData>(&*e)) {
                auto routed = endpoint.handle_datagram(now, kRtc, data->bytes);
                if (routed) {
                    // The endpoint decides whom a packet belongs to. Packets it routes to the
                    // association are processed here at once, and what the endpoint itself wants
                    // to send is collected in the last loop below.
                    if (auto* p = std::get_if<sctp::Endpoint::ForAssociation>(&*routed); p && association) {
                        association->handle_packet(now, std::move(p->packet));
                    }
                }
            } else if (std::holds_alternative<dtls::event::PeerClosed>(*e)) {
                peer_closed = true;
            }
        }
        if (!association) return;
        while (auto e = association->poll_event()) on_association_event(now, *e);
        while (auto e = association->poll_endpoint_event()) endpoint.handle_event(handle, *e);
        std::array<std::uint8_t, 1500> buffer{};
        // Packets are taken after the events because handling `Connected` writes the channel
        // opens, which can then leave in this same pass. The 1500-byte buffer leaves room above
        // the configured 1100-byte MTU.
        while (auto n = association->poll_transmit(now, buffer)) {
            if (dtls_connected) (void)dtls.write(std::span(buffer).first(*n));
        }
        while (auto t = endpoint.poll_transmit(now, buffer)) {
            if (dtls_connected) (void)dtls.write(std::span(buffer).first(t->size));
        }
    }

    [[nodiscard]] std::optional<Instant> poll_timeout() const {
        std::optional<Instant> t = ice.poll_timeout();
        // Keeps the earliest of the deadlines and passes over absent ones. With ICE due in 50 ms,
        // DTLS idle and the association due in 20 ms, the result is 20 ms; with none set it is
        // empty.
        auto take = [&t](std::optional<Instant> c) {
            if (c && (!t || *c < *t)) t = c;
        };
        take(dtls.poll_timeout());
        if (association) take(association->poll_timeout());
        if (media) take(media->deadline());
        return t;
    }

private:
    // The single name for the far side, used both when connecting and when handing in datagrams.
    // The two uses must agree for the endpoint to match packets to the association.
    static constexpr sctp::RemoteAddress kRtc{7};

    void connect_sctp(Instant now) {
        auto config = sctp_config();
        // SNAP needs both INIT chunks. With either one missing, the association is set up by the
        // ordinary SCTP handshake.
        if (snap_local && snap_remote) {
            config.snap_local_init = snap_local;
            config.snap_remote_init = snap_remote;
        }
        auto made = endpoint.connect(config, kRtc, now);
        // A failed connect leaves `association` null, and a test sees it as channels that do not
        // open.
        if (!made) return;
        association = std::move(made->association);
        handle = made->handle;
    }

    void open_channels(Instant now) {
        sctp::StreamId id = 0;  // the DTLS client opens even stream ids
        for (const auto& label : labels) {
            (void)association->open_stream(id);
            // With the default labels "input" goes out on stream 0 and "cursor" on stream 2. The
            // entry is added without waiting for the answer, with `acked` false, so that the
            // acknowledgement finds it by stream id.
            const auto open = write_dcep_open(ChannelConfig{label, "", true, Reliability::reliable()});
            (void)association->write(now, id, sctp::kPpidDcep, open);
            channels.push_back(OpenChannel{label, id, false, {}, false});
            id = static_cast<sctp::StreamId>(id + 2);
        }
    }

    void on_association_event(Instant now, const sctp::Event& e) {
        if (std::holds_alternative<sctp::event::Connected>(e)) {
            sctp_connected = true;
            open_channels(now);
        } else if (auto* l = std::get_if<sctp::event::AssociationLost>(&e)) {
            lost = l->reason;
        } else if (auto* r = std::get_if<sctp::event::StreamReadable>(&e)) {
            // Reads until the call fails or yields no message, so several messages behind one
            // readable event are all taken. A message on an unknown stream is skipped without
            // ending the loop.
            while (auto m = association->read(r->id)) {
                if (!*m) break;
                auto* c = find_stream(r->id);
                if (!c) continue;
                // Only a DCEP message that is exactly the one acknowledgement byte counts.
                // Messages under PPIDs not tested here are dropped, binary ones among them.
                if ((*m)->ppid == sctp::kPpidDcep && (*m)->data == Bytes{kDcepAck}) {
                    c->acked = true;
                } else if ((*m)->ppid == sctp::kPpidString) {
                    c->received.emplace_back(now, text_of((*m)->data));
                } else if ((*m)->ppid == sctp::kPpidStringEmpty) {
                    c->received.emplace_back(now, "");
                }
            }
        } else if (auto* f = std::get_if<sctp::event::StreamFinished>(&e)) {
            if (auto* c = find_stream(f->id)) c->finished = true;
        }
    }

    OpenChannel* find_stream(sctp::StreamId id) {
        for (auto& c : channels) {
            if (c.id == id) return &c;
        }
        return nullptr;
    }
};

class PeerMachine final : public simnet::Machine {
public:
    explicit PeerMachine(BrowserPeer& p) : p_(p) {}
    void handle_datagram(Instant now, simnet::Datagram d) override {
        // Three protocols share one port and are told apart by content. STUN is tried first; a
        // first byte from 128 to 191 is RTP or RTCP, whose version 2 sets the top two bits to 10;
        // the rest goes to DTLS, such as a handshake record starting with 22. Media without a
        // receiver, and DTLS before the peer has started it, are dropped.
        if (auto m = ice::parse_stun(d.bytes)) {
            p_.ice.handle_packet(now, ice::StunPacket{ice::Protocol::Udp, from_net(d.source), from_net(d.destination), *m});
        } else if (!d.bytes.empty() && d.bytes[0] >= 128 && d.bytes[0] <= 191) {
            if (p_.media) p_.media->on_datagram(now, d.bytes);
        } else if (p_.dtls_started) {
            (void)p_.dtls.handle_receive(now, d.bytes);
        }
    }
    void handle_timeout(Instant now) override {
        // `poll_timeout` reports the earliest deadline but not whose it was, so each machine is
        // given the time and left to see whether it is due.
        p_.ice.handle_timeout(now);
        (void)p_.dtls.handle_timeout(now);
        if (p_.association) p_.association->handle_timeout(now);
        if (p_.media) p_.media->on_timeout(now);
    }
    std::optional<simnet::Datagram> poll_transmit(Instant now) override {
        // The order matters: draining ICE sets the nominated pair, `progress` needs that pair to
        // start DTLS and also wraps SCTP packets into DTLS, and only then is there something for
        // the polls below to find.
        drain_ice();
        p_.progress(now);
        // ICE goes first because its packets carry their own addresses, also before a pair is
        // nominated. DTLS and media have no addresses and must wait for the pair.
        if (auto t = p_.ice.poll_transmit(now, buffer_)) {
            return simnet::Datagram{to_net(t->source), to_net(t->destination), {t->contents.begin(), t->contents.end()}};
        }
        if (!p_.nominated) return std::nullopt;
        auto d = p_.dtls.poll_transmit(now, buffer_);
        // The outer test is for failure and the inner one for having nothing to send; either way
        // the media gets its turn.
        if (d && *d) {
            return simnet::Datagram{to_net(p_.nominated->local), to_net(p_.nominated->remote),
                                    {(*d)->begin(), (*d)->end()}};
        }
        if (p_.media) {
            if (auto m = p_.media->poll(now)) {
                return simnet::Datagram{to_net(p_.nominated->local), to_net(p_.nominated->remote), std::move(*m)};
            }
        }
        return std::nullopt;
    }
    void poll_events(Instant now) override {
        // Does the same work as `poll_transmit` short of taking a datagram, so that the recorded
        // states are up to date even when nothing is sent.
        drain_ice();
        p_.progress(now);
    }
    std::optional<Instant> poll_timeout() override { return p_.poll_timeout(); }

private:
    void drain_ice() {
        while (auto e = p_.ice.poll_event()) {
            if (auto* s = std::get_if<ice::event::StateChanged>(&*e)) p_.states.push_back(s->state);
            // A later nomination replaces the earlier one, and DTLS and media datagrams use the
            // new addresses from then on.
            if (auto* n = std::get_if<ice::event::PairNominated>(&*e)) p_.nominated = *n;
        }
    }
    BrowserPeer& p_;
    // Reused for each datagram, so the spans polled into it are copied into the datagram before
    // they are returned.
    std::array<std::uint8_t, 2000> buffer_{};
};

// --- Our side --------------------------------------------------------------------

struct RtcSide {
    // Filled in by the constructor of `TwoEnds` once the configuration is ready. `RtcMachine`
    // dereferences it unchecked, so it must be set before the driver runs.
    std::optional<Rtc> rtc;
    std::vector<std::pair<Instant, Event>> events;
    std::vector<RtcError> errors;
    std::optional<Instant> timeout;
    // The first byte and instant of every datagram handed out.
    std::vector<std::pair<Instant, std::uint8_t>> sent;
    // After every datagram, hand the session back a used buffer full of
    // stale bytes, as a driver that returns what it sent.
    bool hand_back = false;

    // Picks the events of one type in the order they came. The pointers go into `events`, so they
    // must not be kept while the network runs on and adds more.
    template <class T>
    [[nodiscard]] std::vector<const T*> all() const {
        std::vector<const T*> out;
        for (const auto& [at, e] : events) {
            if (const auto* x = std::get_if<T>(&e)) out.push_back(x);
        }
        return out;
    }
    [[nodiscard]] std::optional<ChannelId> channel(std::string_view label) const {
        // Looks at the recorded opens and takes the first with this label, so a channel that has
        // since closed is still found.
        for (const auto* o : all<event::ChannelOpen>()) {
            if (o->label == label) return o->id;
        }
        return std::nullopt;
    }
    [[nodiscard]] std::vector<std::string> received(ChannelId id) const {
        std::vector<std::string> out;
        for (const auto* d : all<event::ChannelData>()) {
            if (d->id == id) out.push_back(text_of(d->data));
        }
        return out;
    }
};

// Told on entering (true) and leaving (false) every call the machine makes
// into our `Rtc`, so that a benchmark can tell our side's allocations from
// the peer's; none in tests.
inline void (*rtc_call_scope)(bool entering) = nullptr;

class RtcMachine final : public simnet::Machine {
    // Reports the leaving from its destructor, so that each return path of a call is covered and
    // the two reports stay paired. It cannot be copied, as a copy would report a second leaving.
    struct Scope {
        Scope() {
            if (rtc_call_scope) rtc_call_scope(true);
        }
        ~Scope() {
            if (rtc_call_scope) rtc_call_scope(false);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

public:
    explicit RtcMachine(RtcSide& s) : s_(s) {}
    void handle_datagram(Instant now, simnet::Datagram d) override {
        const Scope scope;
        auto r = new_receive(Protocol::Udp, from_net(d.source), from_net(d.destination), d.bytes);
        // A datagram that cannot be made into an input is dropped without an entry in `errors`;
        // only what the `Rtc` itself refuses is recorded.
        if (!r) return;
        if (auto ok = s_.rtc->handle_input(Received{now, std::move(*r)}); !ok) s_.errors.push_back(ok.error());
    }
    void handle_timeout(Instant now) override {
        const Scope scope;
        if (auto ok = s_.rtc->handle_input(Timeout{now}); !ok) s_.errors.push_back(ok.error());
    }
    std::optional<simnet::Datagram> poll_transmit(Instant now) override {
        const Scope scope;
        // Polls until there is a datagram to return or the `Rtc` names its next timeout. For the
        // outputs event, event, datagram, one call stores two events and returns the datagram; the
        // call that meets the timeout stores it and returns nothing.
        for (;;) {
            auto out = s_.rtc->poll_output();
            if (!out) {
                s_.errors.push_back(out.error());
                return std::nullopt;
            }
            if (auto* t = std::get_if<Transmit>(&*out)) {
                // Reads the first byte before the next statement moves the contents away. An empty
                // datagram is noted as 0.
                s_.sent.emplace_back(now, t->contents.empty() ? 0 : t->contents[0]);
                simnet::Datagram d{to_net(t->source), to_net(t->destination), std::move(t->contents)};
                if (s_.hand_back) s_.rtc->give_back(std::vector<std::uint8_t>(2000, 0xEE));
                return d;
            }
            if (auto* e = std::get_if<Event>(&*out)) {
                s_.events.emplace_back(now, std::move(*e));
                continue;
            }
            const auto at = std::get<Timeout>(*out).at;
            // `not_happening()` stands for no deadline and is turned into an empty value, so that
            // the driver has no far-off instant to jump to.
            s_.timeout = at == not_happening() ? std::nullopt : std::optional<Instant>(at);
            return std::nullopt;
        }
    }
    // Nothing to do here, since `poll_transmit` stores the events it meets on its way to a
    // datagram or a timeout.
    void poll_events(Instant) override {}
    std::optional<Instant> poll_timeout() override { return s_.timeout; }

private:
    RtcSide& s_;
};

// --- Both ends ---------------------------------------------------------------------

// What the offer's a=fingerprint says of the peer's certificate.
enum class OfferedFingerprint { Right, None, Capitalised, Sha1, OtherCertificate };

struct TwoEndsOptions {
    bool snap = false;
    double loss = 0;
    std::uint64_t seed = 11;
    simnet::Driving driving = simnet::Driving::EachInput;
    std::size_t sctp_max_buffered = 131'072;
    std::optional<double> bwe_start_bitrate = std::nullopt;
    std::optional<Duration> stats_interval = std::nullopt;
    // Used only when negotiating by hand; the written offer carries the right fingerprint whatever
    // is set here.
    OfferedFingerprint fingerprint = OfferedFingerprint::Right;
    bool fingerprint_verification = true;
    // Negotiate through a written offer and `accept_offer` instead of by hand.
    bool through_offer = false;
};

class TwoEnds {
public:
    // One seed gives each part its own random sequence and keeps the run repeatable: 11 becomes 11
    // for the network, 34 for the peer and 35 for the `Rtc`. The peer takes its clock from the
    // network, which therefore has to be declared first.
    explicit TwoEnds(TwoEndsOptions o = {})
        : net(o.seed, simnet::Path{.delay = 10ms}),
          peer(o.seed * 3 + 1, net.clock()),
          rtc_random(o.seed * 3 + 2),
          driver(net, o.driving) {
        peer_node = net.add_node({to_net(kPeerAddr)});
        rtc_node = net.add_node({to_net(kRtcAddr)});
        // A path covers one direction, so loss is set on both, as `set_down` does for an outage.
        net.path(peer_node, rtc_node).loss = o.loss;
        net.path(rtc_node, peer_node).loss = o.loss;
        RtcConfig config;
        config.set_dtls_cert(shared_cert(0));
        config.sctp_max_buffered = o.sctp_max_buffered;
        config.bwe_start_bitrate = o.bwe_start_bitrate;
        config.stats_interval = o.stats_interval;
        config.fingerprint_verification = o.fingerprint_verification;
        if (o.through_offer) retain_codec_config(config.codec_config);
        side.rtc.emplace(Rtc::make(config, net.clock(), rtc_random).value());
        driver.attach(peer_node, peer_machine);
        driver.attach(rtc_node, rtc_machine);
        if (o.through_offer) {
            negotiated = negotiate_through_offer(o.snap);
        } else {
            negotiated = negotiate(o.snap, o.fingerprint);
        }
    }
    TwoEnds(const TwoEnds&) = delete;
    TwoEnds& operator=(const TwoEnds&) = delete;

    static inline const ice::SocketAddr kPeerAddr = addr("10.0.0.1:5000");
    static inline const ice::SocketAddr kRtcAddr = addr("10.0.0.2:6000");

    Rtc& rtc() { return *side.rtc; }
    [[nodiscard]] Instant now() const { return net.now(); }
    bool run_until(const std::function<bool()>& done, Duration limit) { return driver.run_until(done, limit); }
    void run_for(Duration d) { driver.run_for(d); }
    void poll() { driver.poll(); }
    void set_down(bool down) {
        net.path(peer_node, rtc_node).down = down;
        net.path(rtc_node, peer_node).down = down;
    }

    // Both channels open on both sides.
    bool channels_up() {
        // The two names are fixed, so a test that gives the peer other labels needs a condition of
        // its own instead of this one.
        return peer.all_acked() && side.channel("input") && side.channel("cursor");
    }
    // Runs until both channels are open; false when they do not open, or a
    // call of ours failed on the way.
    [[nodiscard]] bool bring_up() {
        // A failed negotiation returns at once without running the network. Errors are looked at
        // last, so that those recorded during the run count too. The ten seconds are simulated
        // time.
        return negotiated && run_until([&] { return channels_up(); }, 10s) && side.errors.empty();
    }

    // The ICE restart a browser makes: new credentials both ways.
    void restart_ice() {
        // The peer restarts first, so the credentials handed over are its new ones. The `Rtc`'s
        // own are read only after it has been given those, and then the candidates are exchanged
        // again.
        peer.ice.restart();
        rtc().ice_agent().set_remote_credentials(now(), peer.ice.local_credentials());
        peer.ice.set_remote_credentials(now(), rtc().ice_agent().local_credentials());
        give_candidates();
    }

    simnet::Network net;
    BrowserPeer peer;
    halvern::base::SeededRandom rtc_random;
    RtcSide side;
    bool negotiated = false;
    simnet::NodeId peer_node = 0;
    simnet::NodeId rtc_node = 0;

private:
    void give_candidates() {
        for (const auto& c : peer.ice.local_candidates()) rtc().add_remote_candidate(c);
        rtc().end_of_remote_candidates();
        for (const auto& c : rtc().ice_agent().local_candidates()) peer.ice.add_remote_candidate(now(), c);
        peer.ice.end_of_remote_candidates();
    }

    // What the offer and answer settle, done by hand: credentials,
    // candidates, roles, fingerprints, and the SCTP start.
    bool negotiate(bool snap, OfferedFingerprint offered) {
        // Local candidates have to be added before `give_candidates`, which copies whatever each
        // side has at that moment and then declares the list complete.
        peer.ice.add_local_candidate(*ice::host_candidate(kPeerAddr, "udp"));
        rtc().add_local_candidate(*ice::host_candidate(kRtcAddr, "udp"));
        peer.ice.set_controlling(true);
        rtc().ice_agent().set_controlling(false);
        rtc().ice_agent().set_remote_credentials(now(), peer.ice.local_credentials());
        peer.ice.set_remote_credentials(now(), rtc().ice_agent().local_credentials());
        give_candidates();
        const auto& fp = shared_cert(1).fingerprint();
        // `Capitalised` changes only the case of the hash name. `Sha1` names another hash and
        // gives the first 20 bytes of the SHA-256 value, the length of a SHA-1 digest.
        // `OtherCertificate` offers the digest of the `Rtc`'s own certificate.
        switch (offered) {
            case OfferedFingerprint::Right: rtc().set_remote_fingerprint({fp.hash_func, fp.bytes}); break;
            case OfferedFingerprint::None: break;
            case OfferedFingerprint::Capitalised: rtc().set_remote_fingerprint({"SHA-256", fp.bytes}); break;
            case OfferedFingerprint::Sha1:
                rtc().set_remote_fingerprint({"sha-1", Bytes(fp.bytes.begin(), fp.bytes.begin() + 20)});
                break;
            case OfferedFingerprint::OtherCertificate:
                rtc().set_remote_fingerprint({fp.hash_func, shared_cert(0).fingerprint().bytes});
                break;
        }
        // The `Rtc` takes the passive part in both DTLS and SCTP, as the peer is the client in
        // each.
        if (!rtc().start_dtls(false)) return false;
        if (!snap) return rtc().start_sctp(false).has_value();
        // The `Rtc`'s chunk must be made before it can be read, and the peer's must be set before
        // `snap_params` is asked for both. Each side ends up with the same pair, seen from its own
        // end.
        if (!rtc().sctp().make_local_snap_chunk()) return false;
        peer.snap_local = sctp::build_snap_init(BrowserPeer::sctp_config(), peer.random).value();
        peer.snap_remote = *rtc().sctp().local_snap_chunk();
        rtc().sctp().set_remote_snap_chunk(*peer.snap_local);
        return rtc().start_sctp(false, rtc().sctp().snap_params()).has_value();
    }

    // The browser's offer as text: BUNDLE of a receive-only H.264 video line
    // and the data channel, with SNAP's a=sctp-init when asked; our answer
    // gives the peer our credentials, candidates and INIT chunk.
    bool negotiate_through_offer(bool snap) {
        peer.ice.add_local_candidate(*ice::host_candidate(kPeerAddr, "udp"));
        rtc().add_local_candidate(*ice::host_candidate(kRtcAddr, "udp"));
        peer.ice.set_controlling(true);
        const auto& creds = peer.ice.local_credentials();
        std::string fp;
        // Writes the digest as SDP wants it, in upper-case hex with colons between: the bytes 0x0a
        // 0xff become "0A:FF".
        for (auto b : shared_cert(1).fingerprint().bytes) fp += fmt::format("{}{:02X}", fp.empty() ? "" : ":", b);
        // Both media sections repeat the same credentials and fingerprint because they are bundled
        // on one transport. The candidate stands only in the data channel's section, and `at(0)`
        // relies on it having been added above.
        std::string text = fmt::format(
            "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
            "a=msid-semantic: WMS\r\n"
            "m=video 5000 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 10.0.0.1\r\n"
            "a=ice-ufrag:{0}\r\na=ice-pwd:{1}\r\na=fingerprint:sha-256 {2}\r\na=setup:actpass\r\n"
            "a=mid:0\r\na=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
            "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 transport-cc\r\n"
            "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
            "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
            "m=application 5000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 10.0.0.1\r\na={3}\r\n"
            "a=ice-ufrag:{0}\r\na=ice-pwd:{1}\r\na=fingerprint:sha-256 {2}\r\na=setup:actpass\r\n"
            "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n",
            creds.ufrag, creds.pass, fp, peer.ice.local_candidates().at(0).to_sdp());
        if (snap) {
            peer.snap_local = sctp::build_snap_init(BrowserPeer::sctp_config(), peer.random).value();
            // Appended at the end of the text, so the attribute belongs to the last media section,
            // the data channel's.
            text += "a=sctp-init:" + halvern::base::base64_encode(*peer.snap_local) + "\r\n";
        }
        auto offer = sdp::parse_sdp(text);
        if (!offer) return false;
        auto answer = rtc().accept_offer(std::move(*offer));
        if (!answer) return false;
        answer_text = sdp::write_sdp(answer->description);
        // What the peer takes from the answer.
        const auto& lines = answer->description.media_lines;
        if (lines.empty()) return false;
        std::optional<ice::IceCreds> theirs;
        // Candidates are taken from each section, credentials only from the first that has a
        // ufrag. The two strings are local to the loop, so a ufrag is not paired with another
        // section's password.
        for (const auto& line : lines) {
            std::string ufrag, pwd;
            for (const auto& a : line.attrs) {
                if (const auto* u = std::get_if<sdp::IceUfrag>(&a)) ufrag = u->value;
                if (const auto* pw = std::get_if<sdp::IcePwd>(&a)) pwd = pw->value;
                if (const auto* c = sdp::attr_if<sdp::Candidate>(a)) peer.ice.add_remote_candidate(now(), *c);
                if (const auto* init = std::get_if<sdp::SctpInit>(&a)) {
                    // A chunk that does not decode leaves `snap_remote` empty, which the return
                    // value at the end reports as a failed negotiation.
                    if (auto bytes = halvern::base::base64_decode(init->value)) peer.snap_remote = *bytes;
                }
            }
            if (!theirs && !ufrag.empty()) theirs = ice::IceCreds{ufrag, pwd};
        }
        if (!theirs) return false;
        peer.ice.set_remote_credentials(now(), *theirs);
        peer.ice.end_of_remote_candidates();
        rtc().end_of_remote_candidates();
        return !snap || (peer.snap_local && peer.snap_remote);
    }

public:
    std::string answer_text;
    // Declared after `peer` and `side`, to which the machines hold references, and before
    // `driver`, to which they are attached. Destruction runs the other way, so the driver goes
    // first and the state it works on last.
    PeerMachine peer_machine{peer};
    RtcMachine rtc_machine{side};

private:
    simnet::Driver driver;
};

}  // namespace pelago::test

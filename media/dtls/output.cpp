/*
 * Turns connection events and refused datagrams into short log text, choosing the form by the
 * event's type and giving sizes in place of contents.
 */
#include "media/dtls/output.hpp"

#include <string>

namespace pelago::dtls {

namespace {

// Visitor with one overload per event type and no catch-all, so a new alternative in DtlsEvent
// fails to compile until it gets a text here. For keying material it reads the profile and never
// the bytes.
struct Describe {
    std::string operator()(const event::HandshakeComplete&) const { return "HandshakeComplete"; }
    std::string operator()(const event::PeerCertificate& c) const { return "PeerCertificate(len: " + len(c.der) + ")"; }
    std::string operator()(const event::SrtpKeying& k) const {
        return "SrtpKeying(profile: " + std::string(srtp_profile_name(k.material.profile())) + ")";
    }
    std::string operator()(const event::ApplicationData& d) const {
        return "ApplicationData(len: " + len(d.bytes) + ")";
    }
    std::string operator()(const event::PeerClosed&) const { return "PeerClosed"; }
    static std::string len(std::span<const std::uint8_t> bytes) { return std::to_string(bytes.size()); }
};

}  // namespace

std::string describe(const DtlsEvent& event) { return std::visit(Describe{}, event); }

std::string describe(const output::BufferTooSmall& b) {
    return "BufferTooSmall(needed: " + std::to_string(b.needed) + ", available: " + std::to_string(b.available) + ")";
}

}  // namespace pelago::dtls

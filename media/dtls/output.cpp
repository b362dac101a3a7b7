#include "media/dtls/output.hpp"

#include <string>

namespace pelago::dtls {

namespace {

struct Describe {
    std::string operator()(const output::Datagram& d) const { return "Datagram(len: " + len(d.bytes) + ")"; }
    std::string operator()(const output::Timeout&) const { return "Timeout"; }
    std::string operator()(const output::HandshakeComplete&) const { return "HandshakeComplete"; }
    std::string operator()(const output::PeerCertificate& c) const { return "PeerCertificate(len: " + len(c.der) + ")"; }
    std::string operator()(const output::SrtpKeying& k) const {
        return "SrtpKeying(profile: " + std::string(srtp_profile_name(k.material.profile())) + ")";
    }
    std::string operator()(const output::ApplicationData& d) const {
        return "ApplicationData(len: " + len(d.bytes) + ")";
    }
    std::string operator()(const output::PeerClosed&) const { return "PeerClosed"; }
    std::string operator()(const output::BufferTooSmall& b) const {
        return "BufferTooSmall(needed: " + std::to_string(b.needed) + ", available: " + std::to_string(b.available) +
               ")";
    }
    static std::string len(std::span<const std::uint8_t> bytes) { return std::to_string(bytes.size()); }
};

}  // namespace

std::string describe(const DtlsOutput& out) { return std::visit(Describe{}, out); }

}  // namespace pelago::dtls

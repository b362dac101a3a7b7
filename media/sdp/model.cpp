/*
 * Gives the model's enums their SDP words, finds a media line's mid, and converts simulcast layers
 * to their SDP form.
 */
#include "media/sdp/model.hpp"

#include "media/rtp/assert.hpp"

namespace pelago::sdp {

std::string_view setup_text(Setup s) {
    switch (s) {
    case Setup::ActPass: return "actpass";
    case Setup::Active: return "active";
    case Setup::Passive: return "passive";
    }
    // Reached only by a value that is no enumerator; without a default case, compilers can warn
    // when an enumerator is added.
    return {};
}

std::string_view MediaType::text() const {
    switch (kind_) {
    case Kind::Audio: return "audio";
    case Kind::Video: return "video";
    case Kind::Application: return "application";
    // The view borrows word_, so it must not outlive this MediaType or a change to it.
    case Kind::Other: return word_;
    }
    return {};
}

std::string_view proto_text(MediaProto p) {
    return p == MediaProto::Srtp ? "UDP/TLS/RTP/SAVPF" : "UDP/DTLS/SCTP";
}

Mid MediaLine::mid() const {
    for (const auto& a : attrs) {
        if (const auto* m = std::get_if<Mid>(&a)) return *m;
    }
    ::halvern::base::fatal("pelago", "missing a=mid");
}

SimulcastGroups simulcast_layers_to_sdp(const std::vector<RidLayer>& layers) {
    SimulcastGroups out;
    out.layers.reserve(layers.size());
    for (const auto& l : layers) {
        out.layers.push_back(SimulcastLayer{RestrictionId{std::string(l.rid.text()), true}, l.attributes});
    }
    return out;
}

}  // namespace pelago::sdp

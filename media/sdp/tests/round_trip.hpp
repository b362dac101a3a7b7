#pragma once
// What a description reads as after the writer and the grammar: the same
// description, less what the writer leaves out by rule. The one place those
// rules are listed, shared by the round-trip tests and the fuzz target.

#include <algorithm>

#include "media/sdp/model.hpp"

namespace pelago::sdp::testing {

inline SessionDescription normalised_for_round_trip(SessionDescription d) {
    for (auto& a : d.session.attrs) {
        if (auto* c = attr_if<Candidate>(a)) {
            // The local agent's own fields; the candidate line has no place
            // for them.
            c->base = {};
            c->relay_proto.reset();
        } else if (const auto* m = std::get_if<MsidSemantic>(&a); m && m->stream_ids.empty()) {
            // Lines the grammar reads as text: an msid-semantic or a group
            // without ids, and extmap-allow-mixed, which it never types.
            a = Other{"msid-semantic: " + m->semantic + " "};
        } else if (const auto* g = std::get_if<Group>(&a); g && g->mids.empty()) {
            a = Other{"group:" + g->typ + " "};
        } else if (std::holds_alternative<ExtmapAllowMixed>(a)) {
            a = Other{"extmap-allow-mixed"};
        }
    }
    for (auto& line : d.media_lines) {
        auto& attrs = line.attrs;
        for (auto& a : attrs) {
            if (auto* f = std::get_if<Fmtp>(&a)) {
                // Unknown parameters write no text.
                erase_if(f->params, [](const FormatParam& p) { return std::holds_alternative<fmtp::Unknown>(p); });
            } else if (auto* s = std::get_if<Simulcast>(&a)) {
                // Layer attributes are not written.
                for (auto* g : {&s->send, &s->recv})
                    for (auto& l : g->layers) l.attributes.reset();
            } else if (auto* r = attr_if<RidLine>(a)) {
                r->active = true;  // the rid line has no pause mark
            } else if (auto* c = attr_if<Candidate>(a)) {
                c->base = {};
                c->relay_proto.reset();
            }
        }
        // An empty fmtp writes no line, and a munged simulcast none either.
        std::erase_if(attrs, [](const MediaAttribute& a) {
            if (const auto* f = std::get_if<Fmtp>(&a)) return f->params.empty();
            if (const auto* s = std::get_if<Simulcast>(&a)) return s->is_munged;
            return false;
        });
    }
    return d;
}

}  // namespace pelago::sdp::testing

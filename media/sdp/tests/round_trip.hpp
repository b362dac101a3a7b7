#pragma once
// What a description reads as after the writer and the grammar: the same
// description, less what the writer leaves out by rule. The one place those
// rules are listed, shared by the round-trip tests and the fuzz target.

#include <algorithm>
#include <vector>

#include "media/sdp/model.hpp"

namespace pelago::sdp::testing {

// Each record of the list through `normalise`, which may change it or drop
// it (false).
template <class V, class F>
void normalise_each(AttributeList<V>& list, F normalise) {
    std::vector<V> kept;
    for (V a : list)
        if (normalise(a)) kept.push_back(std::move(a));
    list = std::move(kept);
}

inline SessionDescription normalised_for_round_trip(SessionDescription d) {
    normalise_each(d.session.attrs, [](SessionAttribute& a) {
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
        return true;
    });
    for (auto& line : d.media_lines) {
        normalise_each(line.attrs, [](MediaAttribute& a) {
            if (auto* f = std::get_if<Fmtp>(&a)) {
                // Unknown parameters write no text, and an empty fmtp no
                // line.
                erase_if(f->params, [](const FormatParam& p) { return std::holds_alternative<fmtp::Unknown>(p); });
                return !f->params.empty();
            }
            if (auto* s = std::get_if<Simulcast>(&a)) {
                // Layer attributes are not written, nor a munged simulcast.
                for (auto* g : {&s->send, &s->recv})
                    for (auto& l : g->layers) l.attributes.reset();
                return !s->is_munged;
            }
            if (auto* r = attr_if<RidLine>(a)) {
                r->active = true;  // the rid line has no pause mark
            } else if (auto* c = attr_if<Candidate>(a)) {
                c->base = {};
                c->relay_proto.reset();
            }
            return true;
        });
    }
    return d;
}

}  // namespace pelago::sdp::testing

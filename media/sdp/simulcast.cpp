/*
 * Reads simulcast from a remote line and writes a local media's layers back as attributes. On
 * reading, rid lines serve just to count unsupported details for the warnings; the result comes
 * from a=simulcast alone. On writing, simulcast_attributes calls rid_lines_for_layers once per
 * direction before adding the summary attribute.
 */
#include "media/sdp/simulcast.hpp"

#include "base/log/log.hpp"

namespace pelago::sdp {

std::optional<Simulcast> line_simulcast(const MediaLine& line) {
    std::optional<Simulcast> out;
    std::uint64_t with_pt = 0, with_restrictions = 0;
    for (const auto& a : line.attrs) {
        if (const auto* s = std::get_if<Simulcast>(&a)) {
            out = Simulcast{s->send, s->recv, s->is_munged};
        } else if (const auto* r = attr_if<RidLine>(a)) {
            // Adds one per rid line, not per payload type: a rid naming three payload types counts
            // once.
            with_pt += !r->pt.empty();
            with_restrictions += !r->restrictions.empty();
        }
    }
    // Once per line, however many rids a peer lists.
    if (with_pt > 0) HLOG_WARN("pelago::sdp::data", "Not currently supporting PT via a=rid", {"rid_lines", with_pt});
    if (with_restrictions > 0)
        HLOG_WARN("pelago::sdp::data", "Not currently supporting restrictions via a=rid",
                  {"rid_lines", with_restrictions});
    return out;
}

void rid_lines_for_layers(std::vector<MediaAttribute>& attrs, const SimulcastGroups& layers,
                          std::string_view direction) {
    for (const auto& l : layers.layers) {
        RidLine r;
        r.id = l.restriction_id.rid;
        r.direction = direction;
        // A layer without attributes leaves the restrictions empty, which line_simulcast would not
        // count.
        if (l.attributes) r.restrictions = *l.attributes;
        r.active = l.restriction_id.active;
        attrs.emplace_back(std::move(r));
    }
}

void simulcast_attributes(std::vector<MediaAttribute>& attrs, const Simulcast& simulcast) {
    rid_lines_for_layers(attrs, simulcast.recv, "recv");
    rid_lines_for_layers(attrs, simulcast.send, "send");
    attrs.emplace_back(Simulcast{simulcast.send, simulcast.recv, simulcast.is_munged});
}

}  // namespace pelago::sdp

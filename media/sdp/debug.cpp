#include "media/sdp/debug.hpp"

#include "base/quote.hpp"

namespace pelago::sdp {

namespace {

using halvern::base::quoted;

template <class T, class F>
std::string option(const std::optional<T>& v, F form) {
    return v ? "Some(" + form(*v) + ")" : "None";
}

std::string text(const std::string& s) { return quoted(s); }

}  // namespace

std::string debug(const RestrictionId& rid) {
    return "RestrictionId(" + quoted(rid.rid) + ", " + (rid.active ? "true" : "false") + ")";
}

std::string debug(const SimulcastLayer& layer) {
    return "SimulcastLayer { restriction_id: " + debug(layer.restriction_id) + ", attributes: " +
           option(layer.attributes,
                  [](const std::vector<KeyValue>& kvs) {
                      std::string out = "[";
                      for (std::size_t i = 0; i < kvs.size(); ++i) {
                          if (i) out += ", ";
                          out += "(" + quoted(kvs[i].first) + ", " + quoted(kvs[i].second) + ")";
                      }
                      return out + "]";
                  }) +
           " }";
}

std::string debug(const SimulcastGroups& groups) {
    std::string out = "SimulcastGroups([";
    for (std::size_t i = 0; i < groups.layers.size(); ++i) {
        if (i) out += ", ";
        out += debug(groups.layers[i]);
    }
    return out + "])";
}

std::string debug(const Simulcast& s) {
    return "Simulcast { send: " + debug(s.send) + ", recv: " + debug(s.recv) +
           ", is_munged: " + (s.is_munged ? "true" : "false") + " }";
}

std::string ssrc_debug(Ssrc ssrc) { return "Ssrc(" + std::to_string(ssrc) + ")"; }

std::string debug(const SsrcInfo& i) {
    return "SsrcInfo { ssrc: " + ssrc_debug(i.ssrc) + ", repairs: " + option(i.repairs, ssrc_debug) +
           ", cname: " + option(i.cname, text) + ", stream_id: " + option(i.stream_id, text) +
           ", track_id: " + option(i.track_id, text) + " }";
}

}  // namespace pelago::sdp

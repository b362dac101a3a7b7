/*
 * Builds one-line debug texts for the simulcast and SSRC records by nesting: each record's text is
 * made from those of its parts, down to quoted strings, booleans and numbers. Optional fields go
 * through one helper that is given the formatter for the value inside.
 */
#include "media/sdp/debug.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace pelago::sdp {

namespace {

using halvern::base::quoted;

// Built with fmt and appends rather than `std::string` operator+ chains:
// g++ 12 at -O3 warns falsely (-Wrestrict) inside those.
template <class T, class F>
std::string option(const std::optional<T>& v, F form) {
    // The formatter runs only when a value is present, so it never has to handle an empty
    // optional. A present but empty list gives Some([]), which stays distinct from None.
    return v ? fmt::format("Some({})", form(*v)) : std::string("None");
}

// A plain function with one signature, so that it can be passed to option by name.
std::string text(const std::string& s) { return quoted(s); }

std::string_view boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string debug(const RestrictionId& rid) {
    return fmt::format("RestrictionId({}, {})", quoted(rid.rid), boolean(rid.active));
}

std::string debug(const SimulcastLayer& layer) {
    const auto pairs = [](const std::vector<KeyValue>& kvs) {
        std::string out = "[";
        for (std::size_t i = 0; i < kvs.size(); ++i) {
            // The separator goes before every pair but the first, so one pair gets no comma and an
            // empty list gives "[]".
            if (i) out.append(", ");
            fmt::format_to(std::back_inserter(out), "({}, {})", quoted(kvs[i].first), quoted(kvs[i].second));
        }
        out.push_back(']');
        return out;
    };
    // Doubled braces in the format string come out as single ones.
    return fmt::format("SimulcastLayer {{ restriction_id: {}, attributes: {} }}", debug(layer.restriction_id),
                       option(layer.attributes, pairs));
}

std::string debug(const SimulcastGroups& groups) {
    std::string out = "SimulcastGroups([";
    for (std::size_t i = 0; i < groups.layers.size(); ++i) {
        if (i) out.append(", ");
        out.append(debug(groups.layers[i]));
    }
    out.append("])");
    return out;
}

std::string debug(const Simulcast& s) {
    return fmt::format("Simulcast {{ send: {}, recv: {}, is_munged: {} }}", debug(s.send), debug(s.recv),
                       boolean(s.is_munged));
}

// Has its own name because option deduces its formatter's type, which it could not do from the
// overloaded debug.
std::string ssrc_debug(Ssrc ssrc) { return fmt::format("Ssrc({})", ssrc); }

std::string debug(const SsrcInfo& i) {
    return fmt::format("SsrcInfo {{ ssrc: {}, repairs: {}, cname: {}, stream_id: {}, track_id: {} }}",
                       ssrc_debug(i.ssrc), option(i.repairs, ssrc_debug), option(i.cname, text),
                       option(i.stream_id, text), option(i.track_id, text));
}

}  // namespace pelago::sdp

#pragma once
// Runs one attribute rule on a text and reports what it read.

#include <optional>
#include <string>
#include <string_view>

#include "media/sdp/parser/media_attrs.hpp"
#include "media/sdp/parser/session.hpp"

namespace pelago::sdp::testing {

struct Read {
    bool ok = false;
    bool consumed = false;
    std::size_t rest = 0;  // bytes left unread
};

template <class Attr, class Rule>
std::pair<Read, Attr> run_rule(std::string_view text, Rule rule, bool track) {
    pc::Ctx c(text, track);
    Attr attr;
    pc::R r = rule(c, attr);
    return {Read{r.ok, r.consumed, static_cast<std::size_t>(c.end - c.pos)}, std::move(attr)};
}

// The attribute a whole media-level line reads as (checking that the named
// rules, the tracking run and the choice of every form agree), or nothing
// when the rule does not take it.
inline std::optional<MediaAttribute> media_attr(std::string_view text) {
    auto [fast, attr] = run_rule<MediaAttribute>(text, pc::parse_media_attribute, false);
    auto [slow, attr2] = run_rule<MediaAttribute>(text, pc::parse_media_attribute, true);
    auto [every, attr3] = run_rule<MediaAttribute>(text, pc::every_media_form, true);
    if (fast.ok != slow.ok || fast.rest != slow.rest || !(attr == attr2)) return std::nullopt;
    if (fast.ok != every.ok || fast.rest != every.rest || (fast.ok && !(attr == attr3))) return std::nullopt;
    if (!fast.ok || fast.rest != 0) return std::nullopt;
    return attr;
}

inline std::optional<SessionAttribute> session_attr(std::string_view text) {
    auto [r, attr] = run_rule<SessionAttribute>(text, pc::parse_session_attributes, false);
    if (!r.ok || r.rest != 0) return std::nullopt;
    return attr;
}

inline MediaAttribute other(std::string_view text) { return Other{std::string(text)}; }

}  // namespace pelago::sdp::testing

#pragma once
// What the program's HTTPS client lets out, decided in this one place for
// every caller: https to any host; plain http only to an address on this
// machine, and only for a caller that allows it (a test's stand-in server,
// a development backend on loopback); no other scheme. Header values hold
// no control character but tab, so no text of the caller's can add a line
// to the request.

#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.hpp"

namespace halvern::app::https {

enum class PlainHttp {
    Refused,        // https only
    ToThisMachine,  // http as well, to an address on this machine
};

// Which part of the rule refuses an address.
enum class Refusal {
    NotHttps,          // another scheme, or plain http to elsewhere from a caller that allows none
    PlainHttpHere,     // plain http to this machine, from a caller that allows none
    PlainHttpNotHere,  // plain http, allowed, but not to this machine
};

// Nothing when the address may be asked, else which part refuses it. A
// caller that words the refusal its own way asks this; the client asks it
// again of every request, so no caller's words can let more out.
[[nodiscard]] std::optional<Refusal> address_rule(const base::url::Url& url, PlainHttp plain_http);

// The client's words: "the address {} is not https", "the address {} is
// plain http and not on this machine".
[[nodiscard]] std::optional<std::string> address_refusal(const base::url::Url& url, PlainHttp plain_http);

// Tab and every byte from the blank up but DEL.
[[nodiscard]] bool header_value_allowed(std::string_view value);

}  // namespace halvern::app::https

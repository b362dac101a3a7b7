#include "app/src/ground/https_client/address_rule.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/url/this_machine.hpp"

namespace halvern::app::https {

std::optional<Refusal> address_rule(const base::url::Url& url, PlainHttp plain_http) {
    if (url.scheme() == "https") return std::nullopt;
    if (url.scheme() != "http") return Refusal::NotHttps;
    const bool here = base::url::on_this_machine(url);
    if (plain_http == PlainHttp::Refused) return here ? Refusal::PlainHttpHere : Refusal::NotHttps;
    if (here) return std::nullopt;
    return Refusal::PlainHttpNotHere;
}

std::optional<std::string> address_refusal(const base::url::Url& url, PlainHttp plain_http) {
    auto refusal = address_rule(url, plain_http);
    if (!refusal) return std::nullopt;
    if (*refusal == Refusal::PlainHttpNotHere) {
        return fmt::format("the address {} is plain http and not on this machine", url.href());
    }
    return fmt::format("the address {} is not https", url.href());
}

bool header_value_allowed(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

}  // namespace halvern::app::https

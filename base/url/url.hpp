#pragma once
// A parsed URL as the WHATWG URL standard splits it: scheme, credentials,
// host, port, path, query and fragment, with `href` its serialisation.
// The value alone; the parser comes with the upload's addresses.

#include <cstdint>
#include <optional>
#include <string>

namespace halvern::base::url {

struct Url {
    std::string href;
    std::string scheme;
    std::string username;
    std::string password;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace halvern::base::url

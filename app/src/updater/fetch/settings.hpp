#pragma once
// The settings of the updater's HTTP exchanges. The updater runs with one
// fixed value (`fixed_fetch_settings`); tests pass their own, with short
// limits and the stand-in server's address and CA.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern::app::updater::fetch {

// What tests and development builds may add to an exchange, and nothing
// else: the service's hosts routed to the stand-in server, and one more CA
// trusted besides the system's roots. Empty in a release build.
struct TestTransport {
    // "host:443:127.0.0.1:port" entries (curl's CONNECT_TO form).
    std::vector<std::string> connect_to;
    // A PEM file of certificates trusted besides the system's.
    std::optional<std::string> extra_ca_file;

    [[nodiscard]] bool empty() const { return connect_to.empty() && !extra_ca_file; }
};

struct FetchSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};
    std::chrono::milliseconds total_timeout{30'000};
    // The most bytes any release may weigh.
    std::uint64_t ceiling = 268'435'456;
    // Plain http to an address on this machine is accepted.
    bool allow_local_http = false;
    // No proxy at all, the system's settings (curl's proxy variables)
    // included.
    bool no_proxy = false;
    TestTransport transport;
};

// The fixed value: 10 s, 30 s, 30 s, 268,435,456, false, false.
[[nodiscard]] inline FetchSettings fixed_fetch_settings() { return FetchSettings{}; }

// The download's own total limit of one address, in place of
// `total_timeout`.
inline constexpr std::chrono::milliseconds kDownloadTotalTimeout{900'000};

}  // namespace halvern::app::updater::fetch

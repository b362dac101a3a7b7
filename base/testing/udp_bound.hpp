#pragma once
// For tests: whether a UDP socket of this network namespace is bound to
// `ip`:`port` (an IPv4 address), read from /proc/net/udp, so a test waits
// for a server it started to be ready instead of for a fixed time.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace halvern::base::testing {

inline bool udp_port_bound(const std::string& ip, std::uint16_t port) {
    in_addr address{};
    if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) return true;  // not one to look for: no wait
    // /proc/net/udp writes the address as the host reads its four bytes.
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", address.s_addr, port);
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line);  // the heading
    while (std::getline(udp, line)) {
        // "sl local_address rem_address ...", the address as "0100007F:0D96".
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local == wanted) return true;
    }
    return false;
}

}  // namespace halvern::base::testing

/*
 * Reads the host as the parser left it, so no lookup is made and spellings such as "127.1" are one
 * 32-bit number by now.
 */
#include "base/url/this_machine.hpp"

namespace halvern::base::url {

bool on_this_machine(const Url& url) {
    switch (url.host_kind()) {
        case HostKind::Domain: return url.host() == "localhost";
        case HostKind::Ipv4: return (url.ipv4() >> 24) == 127;
        case HostKind::Ipv6: {
            const std::uint16_t* pieces = url.ipv6();
            for (int i = 0; i < 7; ++i) {
                if (pieces[i] != 0) return false;
            }
            return pieces[7] == 1;
        }
        default: return false;
    }
}

}  // namespace halvern::base::url

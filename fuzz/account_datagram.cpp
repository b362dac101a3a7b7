// Any datagram, either way, from one of a few remotes: the accounting never
// reads past it, the table stays within its bounds, and the texts made from
// it are whole.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "transport/webrtc/path_traffic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern::transport::webrtc;
    if (size < 2) return 0;
    static PathTraffic table = [] {
        PathTraffic t;
        t.local_ufrag = "ours";
        return t;
    }();
    const Way way = (data[0] & 1) ? Way::In : Way::Out;
    const SocketAddr remote = SocketAddr{pelago::ice::IpAddr::v4(10, 0, data[0] >> 1, data[1]), 5000};
    const std::span<const std::uint8_t> bytes(data + 2, size - 2);
    const auto now = halvern::base::Instant{} + std::chrono::milliseconds(size);
    const DatagramNote note = account_datagram(table, way, SocketAddr{}, remote, bytes, now);
    if (note.kind != datagram_kind(bytes)) std::abort();
    if (note.dtls.has_value() != (note.kind == DatagramKind::Dtls)) std::abort();
    if (table.entries.size() > kMaxPathEntries) std::abort();
    for (const auto& e : table.entries) {
        if (e.local_addrs.size() > kMaxLocalAddrs) std::abort();
    }
    if (note.dtls && dtls_content_text(*note.dtls).empty()) std::abort();
    if (dtls_summary(table, way, halvern::base::Instant{}).empty()) std::abort();
    if (describe_paths(table, remote, {}, halvern::base::Instant{}).empty()) std::abort();
    return 0;
}

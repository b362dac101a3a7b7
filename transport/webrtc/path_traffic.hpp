#pragma once
// Where the viewer's traffic comes from and goes to, per remote address:
// every datagram the peer takes in or sends, by kind (the first byte, RFC
// 7983) and direction, with sizes and times, and what STUN and DTLS
// datagrams say (binding requests, replies and nominations; DTLS records
// and handshake messages). The peer reads it when a connection does not
// come up. Pure: bytes and instants in, counts and texts out; the table is
// bounded at 32 addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "media/ice/addr.hpp"

namespace halvern::transport::webrtc {

using pelago::ice::SocketAddr;

enum class DatagramKind : std::uint8_t { Stun = 0, Dtls = 1, Media = 2, Other = 3 };
enum class Way : std::uint8_t { Out = 0, In = 1 };

inline constexpr std::size_t kMaxPathEntries = 32;
inline constexpr std::size_t kMaxLocalAddrs = 4;

struct KindCounters {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
    std::optional<base::Instant> first_at;
    std::optional<base::Instant> last_at;
};

// Bits 0-24: a handshake message of that type; then the record kinds.
inline constexpr std::uint32_t kDtlsCcs = 1u << 25;
inline constexpr std::uint32_t kDtlsAlert = 1u << 26;
inline constexpr std::uint32_t kDtlsEncrypted = 1u << 27;
inline constexpr std::uint32_t kDtlsApp = 1u << 28;
inline constexpr std::uint32_t kDtls13 = 1u << 29;
inline constexpr std::uint32_t kDtlsMalformed = 1u << 30;
inline constexpr std::uint32_t kDtlsHighType = 1u << 31;

struct DtlsContent {
    std::uint32_t types = 0;
    std::uint32_t client_hellos = 0;
    std::uint32_t server_hellos = 0;
    std::optional<std::uint8_t> alert;
};

struct StunCounts {
    std::uint32_t requests = 0;
    std::uint32_t nominations = 0;
    std::uint32_t responses = 0;
    std::uint32_t errors = 0;
    std::uint32_t foreign_ufrag = 0;
};

// Indexed [way][kind].
using WayKindCounters = std::array<std::array<KindCounters, 4>, 2>;

struct PathTrafficEntry {
    SocketAddr remote;
    std::vector<SocketAddr> local_addrs;
    std::optional<base::Instant> stun_in_first_at;
    std::optional<base::Instant> last_nomination_at;
    std::optional<base::Instant> last_reply_at;
    std::uint32_t unanswered = 0;
    std::optional<base::Instant> unanswered_since;
    std::uint32_t nominations = 0;
    std::uint32_t replies = 0;
    WayKindCounters counters{};
    std::array<DtlsContent, 2> dtls{};
    std::array<StunCounts, 2> stun{};
    std::uint64_t unparsed = 0;
};

struct MediaSource {
    SocketAddr remote;
    base::Instant at;
};

struct PathTraffic {
    std::vector<PathTrafficEntry> entries;
    std::size_t last_hit = 0;
    std::optional<std::string> local_ufrag;
    std::optional<MediaSource> latest_media_source;
    WayKindCounters overflow{};
    std::array<std::array<bool, 4>, 2> seen{};
    std::uint64_t unparsed = 0;
};

struct DatagramNote {
    DatagramKind kind = DatagramKind::Other;
    std::optional<DtlsContent> dtls;
    bool first_of_path = false;
    bool first_ever = false;
};

[[nodiscard]] DatagramKind datagram_kind(std::span<const std::uint8_t> bytes);
// What the DTLS records of one datagram carry; never reads past it.
[[nodiscard]] DtlsContent read_dtls_content(std::span<const std::uint8_t> bytes);
// "CH", "CHx4", "SH Cert SKE CR SHD", "Alert(40)", … or "-".
[[nodiscard]] std::string dtls_content_text(const DtlsContent& content);

// Counts one datagram; `local` is given for sent ones.
DatagramNote account_datagram(PathTraffic& table, Way way, const std::optional<SocketAddr>& local,
                              const SocketAddr& remote, std::span<const std::uint8_t> bytes, base::Instant now);
[[nodiscard]] std::optional<std::size_t> find_path_entry(PathTraffic& table, const SocketAddr& remote);
// One datagram the stack could not sort.
void count_unparsed(PathTraffic& table, const SocketAddr& remote);
// A new ICE generation: every path's STUN evidence starts over.
void restart_stun_evidence(PathTraffic& table, std::optional<std::string> local_ufrag);
// Remotes that sent a binding request of ours or a reply.
[[nodiscard]] std::size_t stun_sources(const PathTraffic& table);

// DTLS one way over every remote: "3p/1350B<=450 @0.51-0.89s {CHx3}", or "-".
[[nodiscard]] std::string dtls_summary(const PathTraffic& table, Way way, base::Instant reference);

// How the describing texts name a remote ("host", "relay", …).
using RemoteKindOf = std::string_view (*)(const void* context, const SocketAddr& remote);
struct RemoteNamer {
    const void* context = nullptr;
    RemoteKindOf kind_of = nullptr;
    [[nodiscard]] std::string_view operator()(const SocketAddr& remote) const {
        return kind_of ? kind_of(context, remote) : std::string_view("unknown");
    }
};
// One remote's checks, replies and datagrams in.
[[nodiscard]] std::string describe_path(const PathTraffic& table, const SocketAddr& remote, RemoteNamer namer,
                                        base::Instant now);
// Every path both ways, the marked one with '*', times from `started_at`.
[[nodiscard]] std::string describe_paths(const PathTraffic& table, const std::optional<SocketAddr>& marked,
                                         RemoteNamer namer, base::Instant started_at);

// Why DTLS did not come up while ICE had a path: a word an operator can
// act on, and the sentence the stall warning writes beside it.
struct DtlsStallVerdict {
    std::string_view word;
    std::string_view hint;
};
// `role` is the PC's DTLS role ("server", "client" or "unknown");
// `nominated` the remote the caller takes for the nominated path.
[[nodiscard]] DtlsStallVerdict dtls_stall_verdict(std::string_view role, const PathTraffic& table,
                                                  const std::optional<SocketAddr>& nominated, base::Instant now);

}  // namespace halvern::transport::webrtc

/*
 * Parses one candidate line in a single pass. The line is trimmed and checked for control bytes,
 * cut into tokens, and then read by position: eight fixed fields, an optional raddr/rport group,
 * and name/value pairs up to the end. The first problem ends the parse with a BadCandidate error,
 * so a caller gets a whole candidate or none. Tokens are views into the caller's line, and texts
 * that outlive the call are copied into strings.
 */
#include "media/ice/candidate_line.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>

#include "base/ascii.hpp"

namespace pelago::ice {
namespace {

std::unexpected<IceError> bad(std::string detail) {
    return std::unexpected(IceError{IceError::Kind::BadCandidate, std::move(detail)});
}

// T sets the range: as std::uint16_t, "65535" is read and "65536" is too large. The digits are
// checked before the conversion, so "99999x" reports an invalid digit and not an overflow. Leading
// zeros are accepted.
template <class T>
std::expected<T, IceError> number(std::string_view token) {
    // std::from_chars does not take a plus sign, so one is dropped here; "+" alone and "++5" still
    // fail below.
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return bad("invalid digit found in string");
    for (char c : token) {
        if (c < '0' || c > '9') return bad("invalid digit found in string");
    }
    T value{};
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) return bad("number too large to fit in target type");
    if (ec != std::errc() || end != token.data() + token.size()) return bad("invalid digit found in string");
    return value;
}

std::expected<IpAddr, IceError> address(std::string_view token) {
    auto ip = IpAddr::parse(token);
    if (!ip) return bad("invalid IP address syntax");
    return *ip;
}


// Splits at spaces; at most `N` tokens are kept, which bounds the work for
// any line length.
constexpr std::size_t kMaxTokens = 40;

}  // namespace

std::expected<Candidate, IceError> read_candidate_line(std::string_view line) {
    // Measured before trimming, so an "a=" prefix and the line ending count towards the limit.
    if (line.size() > kMaxCandidateLineBytes) return bad("longer than any browser's candidate line");
    if (line.starts_with("a=")) line.remove_prefix(2);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.starts_with("candidate:")) return bad("expected \"candidate:\"");
    line.remove_prefix(10);
    // One SDP line: a line break or another control byte inside would let
    // the candidate's texts break the lines they are written back into.
    for (char ch : line) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and be refused without
        // this cast. A tab is refused.
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f) return bad("control character in the candidate line");
    }

    std::array<std::string_view, kMaxTokens> tok;
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        // Runs of spaces are skipped, so no token is ever empty.
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        auto end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        // A 41st token refuses the line instead of being cut off, and keeps the write below inside
        // the array.
        if (n == kMaxTokens) return bad("too many fields");
        tok[n++] = line.substr(pos, end - pos);
        pos = end;
    }
    // Makes tok[0] to tok[7] valid for the fixed fields below.
    if (n < 8) return bad("end of input: expected the fields up to \"typ\"");

    Candidate c;
    c.foundation = std::string(tok[0]);
    if (c.foundation.size() > 32) return bad("foundation longer than 32 characters");
    auto component = number<std::uint16_t>(tok[1]);
    if (!component) return std::unexpected(component.error());
    c.component = *component;
    auto proto = protocol_from_word(tok[2]);
    if (!proto) return bad(fmt::format("invalid protocol: {}", tok[2]));
    c.proto = *proto;
    auto priority = number<std::uint32_t>(tok[3]);
    if (!priority) return std::unexpected(priority.error());
    c.priority = *priority;
    auto ip = address(tok[4]);
    if (!ip) return std::unexpected(ip.error());
    auto port = number<std::uint16_t>(tok[5]);
    if (!port) return std::unexpected(port.error());
    c.addr = SocketAddr{*ip, *port};
    // The line carries no base of its own; with this, send_addr() gives the same address for every
    // kind.
    c.base = c.addr;
    // "typ" and the kind words must match in exact case, unlike the transport and tcptype values.
    if (tok[6] != "typ") return bad(fmt::format("expected \"typ\", found {:?}", std::string(tok[6])));
    if (tok[7] == "host") c.kind = CandidateKind::Host;
    else if (tok[7] == "prflx") c.kind = CandidateKind::PeerReflexive;
    else if (tok[7] == "srflx") c.kind = CandidateKind::ServerReflexive;
    else if (tok[7] == "relay") c.kind = CandidateKind::Relayed;
    else return bad(fmt::format("unknown candidate type {:?}", std::string(tok[7])));

    std::size_t i = 8;
    // Recognised only here, right after the kind. Further along, raddr and rport would pass
    // through the loop below as unknown pairs and be dropped.
    if (i < n && tok[i] == "raddr") {
        // The group needs four tokens, so with i = 8 at least 12 must be present. The bound is
        // tested first, before tok[i + 2] is read.
        if (i + 3 >= n || tok[i + 2] != "rport") return bad("raddr without rport");
        auto rip = address(tok[i + 1]);
        if (!rip) return std::unexpected(rip.error());
        auto rport = number<std::uint16_t>(tok[i + 3]);
        if (!rport) return std::unexpected(rport.error());
        c.raddr = SocketAddr{*rip, *rport};
        i += 4;
    }
    for (; i < n; i += 2) {
        // A name left without a value refuses the line, even when the name is unknown.
        if (i + 1 >= n) return bad(fmt::format("missing value after {}", tok[i]));
        const std::string_view name = tok[i];
        const std::string_view value = tok[i + 1];
        if (name == "tcptype") {
            // A repeated tcptype overwrites the earlier one, whereas for ufrag the first one is
            // kept.
            if (halvern::base::iequals_ascii(value, "active")) c.tcp_type = TcpType::Active;
            else if (halvern::base::iequals_ascii(value, "passive")) c.tcp_type = TcpType::Passive;
            else if (halvern::base::iequals_ascii(value, "so")) c.tcp_type = TcpType::So;
            else return bad("invalid TCP type (expected: active, passive, or so)");
        } else if (name == "ufrag") {
            if (!c.ufrag) c.ufrag = std::string(value);
        }
        // generation, network-id, network-cost and unknown extensions are
        // read and dropped (RFC 8839 section 5.1: ignore what is not known).
    }
    return c;
}

}  // namespace pelago::ice

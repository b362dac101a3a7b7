#include "base/utf8.hpp"
#include "base/ascii.hpp"
#include "transport/mdns/mdns.hpp"

namespace halvern::transport::mdns {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, MdnsError> build_mdns_query(std::string_view name) {
    std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    q.reserve(12 + name.size() + 6);
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.size() - start : dot - start);
        if (label.empty() || label.size() > 63) return std::unexpected(MdnsError{"", "bad mdns label in " + std::string(name)});
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {0x00, 0x01, 0x80, 0x01});  // type A; class IN with the unicast-response bit
    return q;
}

std::optional<std::pair<std::string, std::size_t>> read_dns_name(std::span<const std::uint8_t> m, std::size_t p) {
    std::size_t steps = m.size();
    std::optional<std::size_t> next;
    std::string name;
    for (;;) {
        if (p >= m.size()) return std::nullopt;
        const std::uint8_t len = m[p];
        if (len == 0) {
            return std::make_pair(std::move(name), next.value_or(p + 1));
        }
        if (steps == 0) return std::nullopt;
        --steps;
        if (len >= 192) {
            if (p + 1 >= m.size()) return std::nullopt;
            const std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | m[p + 1]);
            if (target >= p) return std::nullopt;  // only backwards: a loop cannot form
            if (!next) next = p + 2;
            p = target;
            continue;
        }
        if (len >= 64) return std::nullopt;
        if (p + 1 + len > m.size()) return std::nullopt;
        if (!name.empty()) name.push_back('.');
        name += base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(m.data() + p + 1), len));
        p += 1 + len;
    }
}

std::optional<std::uint32_t> read_mdns_answer(std::span<const std::uint8_t> m, std::string_view name) {
    if (m.size() < 12) return std::nullopt;
    const std::uint16_t flags = be16(m, 2);
    const bool response = (flags & 0x8000) != 0;
    const unsigned opcode = (flags >> 11) & 0xF;
    const unsigned rcode = flags & 0xF;
    if (!response || opcode != 0 || rcode != 0) return std::nullopt;
    const std::uint16_t questions = be16(m, 4);
    const std::uint16_t answers = be16(m, 6);
    if (answers == 0) return std::nullopt;
    std::size_t p = 12;
    for (std::uint16_t i = 0; i < questions; ++i) {
        auto q = read_dns_name(m, p);
        if (!q) return std::nullopt;
        p = q->second + 4;
    }
    for (std::uint16_t i = 0; i < answers; ++i) {
        auto owner = read_dns_name(m, p);
        if (!owner) return std::nullopt;
        p = owner->second;
        if (p + 10 > m.size()) return std::nullopt;
        const std::uint16_t type = be16(m, p);
        const std::uint16_t rdlength = be16(m, p + 8);
        p += 10;
        if (p + rdlength > m.size()) return std::nullopt;
        if (type == 1 && rdlength == 4 && base::iequals_ascii(owner->first, name)) {
            return (std::uint32_t{m[p]} << 24) | (std::uint32_t{m[p + 1]} << 16) | (std::uint32_t{m[p + 2]} << 8) |
                   m[p + 3];
        }
        p += rdlength;
    }
    return std::nullopt;
}

bool usable_answer_address(std::uint32_t addr, std::uint32_t from) {
    if (addr == 0 || addr == 0xFFFFFFFF) return false;
    if ((addr >> 28) == 0xE) return false;  // 224.0.0.0/4
    const bool loopback = (addr >> 24) == 127;
    return !loopback || (from >> 24) == 127;
}

}  // namespace halvern::transport::mdns

// The WebSocket frame reader and the upgrade answer's check on arbitrary
// server bytes: no read past the input, every fault a value, and the same
// answer however the bytes arrive.
//   - Frames: the items (and the fault, if any) read from the input fed
//     whole are the ones read from the same input fed in pieces of random
//     sizes (drawn from a seed the input's first byte gives).
//   - Upgrade: an answer whose head is accepted at length n is accepted at n
//     from any longer prefix and is only incomplete, never refused, at a
//     shorter one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "fuzz/quiet_log.hpp"
#include "transport/signaling/ws/frame_codec.hpp"
#include "transport/signaling/ws/http_upgrade.hpp"

namespace {

using namespace halvern::transport::signaling::ws;

struct Outcome {
    std::vector<Item> items;
    std::optional<std::string> fault;
    bool at_boundary = false;
};

bool same(const Outcome& a, const Outcome& b) {
    // After a fault the reader holds whatever had come: only a stream that
    // ended without one must end at the same place.
    if (a.items.size() != b.items.size() || a.fault != b.fault) return false;
    if (!a.fault && a.at_boundary != b.at_boundary) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        const Item& x = a.items[i];
        const Item& y = b.items[i];
        if (x.kind != y.kind || x.payload != y.payload || x.close_code != y.close_code) return false;
    }
    return true;
}

// Feeds `bytes` in pieces of the sizes `next_piece` gives, reading every
// item as soon as it is whole.
template <class Pieces>
Outcome read_all(std::string_view bytes, Pieces next_piece) {
    FrameReader reader;
    Outcome out;
    for (std::size_t at = 0; at < bytes.size() && !out.fault;) {
        const std::size_t n = std::min(next_piece(), bytes.size() - at);
        reader.feed(bytes.substr(at, n));
        at += n;
        for (;;) {
            auto item = reader.next();
            if (!item) {
                out.fault = item.error().text();
                break;
            }
            if (!*item) break;
            out.items.push_back(std::move(**item));
        }
    }
    out.at_boundary = reader.at_boundary();
    return out;
}

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto head = check_upgrade_response(bytes, kKey);
    if (head && *head) {
        const std::size_t n = **head;
        if (n > size) std::abort();
        auto exact = check_upgrade_response(bytes.substr(0, n), kKey);
        if (!exact || *exact != n) std::abort();
        for (std::size_t cut : {n - 1, n / 2, std::size_t{size ? data[0] % (n + 1) : 0}}) {
            if (cut >= n) continue;
            auto partial = check_upgrade_response(bytes.substr(0, cut), kKey);
            if (!partial || *partial) std::abort();
        }
    }

    const Outcome whole = read_all(bytes, [&] { return std::max<std::size_t>(size, 1); });
    halvern::base::SeededRandom random(size ? data[0] : 0);
    const Outcome pieces = read_all(bytes, [&] { return 1 + random.next_u64() % 9; });
    if (!same(whole, pieces)) std::abort();
    return 0;
}

/*
 * Fills buffers with bytes either from the kernel or from a seeded generator, whose state moves on
 * with every word drawn.
 */
#include "base/random.hpp"

#include "base/xoshiro.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace halvern::base {

namespace {

class SystemRandom final : public RandomSource {
public:
    Result<void> fill(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            // May return fewer bytes than asked for, so the loop goes on from `done`.
            ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
            if (n < 0) {
                // A signal came before any byte was copied: ask again.
                if (errno == EINTR) continue;
                return fail(last_os_error().context("getrandom"));
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
};

}  // namespace

RandomSource& system_random() {
    // Never destroyed: threads may still draw bytes while the process exits.
    static SystemRandom* source = new SystemRandom();
    return *source;
}

SeededRandom::SeededRandom(std::uint64_t seed) : s_(splitmix64_state(seed)) {}

std::uint64_t SeededRandom::next_u64() { return xoshiro_next(s_); }

Result<void> SeededRandom::fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        std::uint64_t word = next_u64();
        // The last word is cut to fit: 20 bytes take 8, 8 and 4. Its other bytes are dropped, so
        // two fills of 4 differ from one of 8.
        std::size_t n = std::min<std::size_t>(8, out.size() - i);
        std::memcpy(out.data() + i, &word, n);
        i += n;
    }
    return {};
}

}  // namespace halvern::base

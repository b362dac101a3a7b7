#pragma once
// The PC's nonces for offer proofs: batches of four fresh random nonces,
// handed to the backend for the viewers, and the lookup that tells whether
// an offer's nonce was issued here, recently, and not spent before. Owned by
// the orchestrator's task; times are its monotonic milliseconds.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/random.hpp"

namespace halvern::core::viewer_keys {

using Nonce = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxBatches = 192;
inline constexpr std::uint64_t kNonceFreshMs = 180'000;
inline constexpr std::uint64_t kBatchKeptMs = 360'000;

struct IssuedBatch {
    std::uint32_t number = 0;
    std::array<std::string, 4> nonces;  // 22-character texts
};

struct NonceCheck {
    enum class Kind { Unknown, Expired, Used, Fresh };
    Kind kind = Kind::Unknown;
    std::string spent_by;  // the session id, for Used

    // "nonce_unknown", "nonce_expired", "nonce_used"; empty for Fresh.
    [[nodiscard]] const char* detail() const;
};

// The crypto library's system random generator.
[[nodiscard]] base::RandomSource& crypto_random();

class NonceBook {
public:
    explicit NonceBook(base::RandomSource& random = crypto_random()) : random_(&random) {}

    // A new batch, or nothing (logged) when the random generator fails.
    [[nodiscard]] std::optional<IssuedBatch> issue_batch(std::uint64_t now_ms);
    // Ages out old batches, then answers for the nonce.
    [[nodiscard]] NonceCheck find(const Nonce& nonce, std::uint64_t now_ms);
    // Records that the session's offer spent the nonce (replacing an earlier
    // spender).
    void spend(const Nonce& nonce, std::string session_id);
    // Drops the oldest batch; gives the number of spends forgotten with it.
    std::size_t drop_batch();
    // Forgets every batch and spend (on resume from sleep); the batch
    // counter stays.
    void clear();

    [[nodiscard]] std::size_t batches() const { return batches_.size(); }
    [[nodiscard]] std::size_t spends() const { return spends_.size(); }
    [[nodiscard]] std::uint32_t counter() const { return counter_; }

private:
    struct Batch {
        std::array<Nonce, 4> nonces;
        std::uint64_t issued_ms = 0;
    };
    struct NonceHash {
        std::size_t operator()(const Nonce& n) const noexcept;
    };
    [[nodiscard]] bool kept(const Nonce& nonce) const;

    base::RandomSource* random_;
    std::deque<Batch> batches_;
    std::unordered_map<Nonce, std::string, NonceHash> spends_;
    std::uint32_t counter_ = 0;
};

}  // namespace halvern::core::viewer_keys

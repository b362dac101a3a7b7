/*
 * Keeps two structures in step: a queue of batches, oldest first, and a map from spent nonces to
 * the session that spent them. Batches leave the queue by count in issue_batch and by age in find,
 * both through drop_batch, which also removes the spends that no kept batch needs. find only
 * reports, so a caller that accepts a Fresh nonce must call spend itself, or the same nonce stays
 * Fresh. There is no locking here.
 */
#include "core/admission/viewer_keys/nonce/nonce_book.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::string_view kNonceTarget = "halvern_core::viewer_keys::nonce";

class CryptoRandom final : public base::RandomSource {
public:
    [[nodiscard]] base::Result<void> fill(std::span<std::uint8_t> out) override {
        // RAND_bytes reports success only as 1; both 0 and -1 are failures.
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return base::fail(text);
    }
};

// A `now` earlier than the issue time gives age 0. Plain unsigned subtraction of 500 from 400
// would wrap to a huge age and drop the batch at once.
std::uint64_t age_of(std::uint64_t issued_ms, std::uint64_t now_ms) {
    return now_ms > issued_ms ? now_ms - issued_ms : 0;
}

}  // namespace

base::RandomSource& crypto_random() {
    static CryptoRandom random;
    return random;
}

const char* NonceCheck::detail() const {
    switch (kind) {
        case Kind::Unknown: return "nonce_unknown";
        case Kind::Expired: return "nonce_expired";
        case Kind::Used: return "nonce_used";
        case Kind::Fresh: break;
    }
    return "";
}

// The second half is multiplied before the XOR so that equal halves do not simply cancel to 0.
// memcpy avoids any alignment demand on the byte array.
std::size_t NonceBook::NonceHash::operator()(const Nonce& n) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, n.data(), 8);
    std::memcpy(&b, n.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

std::optional<IssuedBatch> NonceBook::issue_batch(std::uint64_t now_ms) {
    Batch batch;
    batch.issued_ms = now_ms;
    for (std::size_t i = 0; i < batch.nonces.size(); ++i) {
        // Redraws until the nonce differs from those before it in this batch. Other batches are
        // not compared, which is why drop_batch has to ask kept().
        for (;;) {
            auto drawn = random_->fill(batch.nonces[i]);
            if (!drawn) {
                HLOG_ERROR(kNonceTarget,
                           fmt::format("nonce book: the system random generator failed ({}); no batch",
                                       drawn.error().display()));
                return std::nullopt;
            }
            auto end = batch.nonces.begin() + static_cast<std::ptrdiff_t>(i);
            if (std::find(batch.nonces.begin(), end, batch.nonces[i]) == end) break;
        }
    }
    // Nothing in the book has changed up to here, so a failed draw leaves no partial batch and
    // uses up no number. The first batch is number 1.
    ++counter_;
    batches_.push_back(batch);
    while (batches_.size() > kMaxBatches) {
        std::size_t forgotten = drop_batch();
        HLOG_WARN(kNonceTarget, "nonce book: more batches than it keeps; the oldest dropped with its spends",
                  {"max", kMaxBatches}, {"spent_forgotten", forgotten});
    }
    HLOG_DEBUG(kNonceTarget, "nonce book: a new batch issued", {"batch", counter_}, {"now_ms", now_ms});
    IssuedBatch out;
    out.number = counter_;
    for (std::size_t i = 0; i < 4; ++i) out.nonces[i] = id16_text(batch.nonces[i]);
    return out;
}

NonceCheck NonceBook::find(const Nonce& nonce, std::uint64_t now_ms) {
    // Stops at the first batch young enough, which relies on batches being issued in time order.
    // An age of 360,000 is kept, 360,001 is dropped.
    while (!batches_.empty() && age_of(batches_.front().issued_ms, now_ms) > kBatchKeptMs) {
        std::uint64_t issued = batches_.front().issued_ms;
        std::size_t forgotten = drop_batch();
        HLOG_TRACE(kNonceTarget, "nonce book: a batch aged out", {"issued_ms", issued}, {"spent_forgotten", forgotten});
    }
    // Newest first, so a nonce present in two batches is judged by its later issue time.
    for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) {
        if (std::find(it->nonces.begin(), it->nonces.end(), nonce) == it->nonces.end()) continue;
        // Spending is checked before age: a spent nonce 200,000 ms old is Used, not Expired.
        if (auto spent = spends_.find(nonce); spent != spends_.end()) {
            return NonceCheck{NonceCheck::Kind::Used, spent->second};
        }
        // An unspent nonce is Fresh up to 180,000 ms, then Expired until its batch ages out, then
        // Unknown.
        if (age_of(it->issued_ms, now_ms) <= kNonceFreshMs) return NonceCheck{NonceCheck::Kind::Fresh, {}};
        return NonceCheck{NonceCheck::Kind::Expired, {}};
    }
    return NonceCheck{NonceCheck::Kind::Unknown, {}};
}

void NonceBook::spend(const Nonce& nonce, std::string session_id) { spends_[nonce] = std::move(session_id); }

bool NonceBook::kept(const Nonce& nonce) const {
    return std::any_of(batches_.begin(), batches_.end(), [&](const Batch& b) {
        return std::find(b.nonces.begin(), b.nonces.end(), nonce) != b.nonces.end();
    });
}

std::size_t NonceBook::drop_batch() {
    if (batches_.empty()) return 0;
    // Copied because pop_front destroys the original. The pop must come before kept(), which would
    // otherwise find each nonce in the batch being dropped.
    Batch dropped = batches_.front();
    batches_.pop_front();
    std::size_t forgotten = 0;
    for (const Nonce& n : dropped.nonces) {
        // Erasing this spend would make the nonce Fresh again through the younger batch.
        if (kept(n)) {
            HLOG_DEBUG(kNonceTarget, "nonce book: a dropped batch's nonce is in a kept batch too; its spend stays");
            continue;
        }
        forgotten += spends_.erase(n);
    }
    return forgotten;
}

// Nonces handed out earlier answer Unknown from now on, spent or not.
void NonceBook::clear() {
    HLOG_DEBUG(kNonceTarget, "nonce book: cleared (resume from sleep)", {"batches", batches_.size()},
               {"spent", spends_.size()});
    batches_.clear();
    spends_.clear();
}

}  // namespace halvern::core::viewer_keys

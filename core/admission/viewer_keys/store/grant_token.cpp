/*
 * Replaces the random token that signed grants depend on, so that a removal makes older grants
 * stale. The new token goes only into the notes in memory and reaches the file with a later write.
 * replace_grant_token compares memory with the last written notes, so several removals before one
 * write share a single new token.
 */
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/nonce/nonce_book.hpp"
#include "core/admission/viewer_keys/store/store.hpp"

namespace halvern::core::viewer_keys {

namespace {

// Shared by the whole process. Relaxed order is enough, because callers need distinct values and
// nothing else is synchronized through it.
std::atomic<std::uint64_t> g_fallbacks{0};

}  // namespace

void new_grant_token(StoreNotes& notes, std::string_view why, base::RandomSource* source) {
    bool was_none = !notes.grant_token.has_value();
    std::array<std::uint8_t, 16> previous{};
    if (notes.grant_token) previous = *notes.grant_token;
    base::RandomSource& random = source != nullptr ? *source : crypto_random();
    std::array<std::uint8_t, 16> token{};
    if (auto drawn = random.fill(token); !drawn) {
        std::uint64_t counter = g_fallbacks.fetch_add(1, std::memory_order_relaxed);
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        std::array<std::uint8_t, 16> clock{};
        // A clock set before 1970 gives a negative count and is left out; the counter still
        // differs from call to call.
        if (ns > 0) {
            // 16 bytes big-endian; nanoseconds of a 64-bit clock fill the low 8.
            auto low = be64(static_cast<std::uint64_t>(ns));
            std::copy(low.begin(), low.end(), clock.begin() + 8);
        }
        HLOG_ERROR("halvern_core::viewer_keys::wire",
                   fmt::format("viewer keys: the system random generator failed ({}); the grant token is derived from "
                               "the previous one, the clock and a counter (it still changes)",
                               drawn.error().display()));
        // Having no previous token is hashed as an empty piece, not as 16 blank bytes.
        ByteView prev = was_none ? ByteView() : ByteView(previous);
        auto digest = sha256_of_pieces({kGrantTokenFallbackTag, prev, clock, be64(counter)});
        std::copy(digest.begin(), digest.begin() + 16, token.begin());
    }
    notes.grant_token = token;
    HLOG_INFO(kStoreTarget,
              "viewer keys: the grant token replaced (every grant signed before is refused grant_stale; the server "
              "hears the new one once it is written)",
              {"why", why}, {"was_none", was_none});
}

void replace_grant_token(ViewerKeyStore& store, std::string_view why) {
    KeyList* list = store.loaded();
    if (list == nullptr) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: the grant token not replaced: the list is damaged (a repair replaces it)",
                   {"why", why});
        return;
    }
    // With A written, a first removal puts B in memory. A second one finds that B differs from A
    // and keeps it, since B has not gone out yet and covers both.
    if (list->notes.grant_token == store.written_notes.grant_token) {
        new_grant_token(list->notes, why, store.random);
        return;
    }
    HLOG_DEBUG(kStoreTarget,
               "viewer keys: the grant token was already replaced and not yet written (never sent): this removal is "
               "covered by it",
               {"why", why});
}

}  // namespace halvern::core::viewer_keys

/*
 * Pins how a NonceBook issues numbered batches of four nonces, how find answers by age and by
 * spend, and when batches and spends are forgotten. The tests pass the time in as milliseconds and
 * use bytes_of to turn issued text into the bytes that find and spend take. Calls change the book,
 * so their order within a test matters: a find with a late time can remove a batch for the finds
 * after it.
 */
#include "core/admission/viewer_keys/nonce/nonce_book.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::core::viewer_keys {
namespace {

constexpr std::string_view kTarget = "halvern_core::viewer_keys::nonce";

// The decode result is used unchecked and copied into a fixed array, so the text must be valid
// base64url of no more bytes than a Nonce holds: 22 characters give 16 bytes.
Nonce bytes_of(const std::string& text) {
    auto b = base::base64url_decode(text);
    Nonce n{};
    std::copy(b->begin(), b->end(), n.begin());
    return n;
}

using Kind = NonceCheck::Kind;

// Gives every batch the same four nonces.
class RepeatingBatches final : public base::RandomSource {
public:
    base::Result<void> fill(std::span<std::uint8_t> out) override {
        // Call n fills the whole buffer with n modulo 4, so with one call for each nonce calls 0
        // to 3 give four different nonces and calls 4 to 7 give the same four again.
        std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(calls_++ % 4));
        return {};
    }

private:
    int calls_ = 0;
};

TEST(NonceBook, ANonceIsFreshForThreeMinutesThenExpiredThenForgotten) {
    base::SeededRandom random(1);
    NonceBook book(random);
    auto batch = book.issue_batch(1'000);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->number, 1u);
    Nonce n = bytes_of(batch->nonces[2]);
    struct Row {
        std::uint64_t at;
        Kind want;
    } rows[] = {
        {1'000, Kind::Fresh},
        {181'000, Kind::Fresh},    // 180,000 ms old
        {181'001, Kind::Expired},  // 180,001 ms old
        {361'000, Kind::Expired},  // kept while at most 360,000 ms old
        {361'001, Kind::Unknown},  // aged out first
        {1'000, Kind::Unknown},    // and gone for good
    };
    // The rows share one book and must run in this order: the find at 361'001 removes the batch,
    // so the last row gets Unknown at 1'000 although the first got Fresh at that very time.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at);
        EXPECT_EQ(book.find(n, row.at).kind, row.want);
    }
    EXPECT_EQ(book.batches(), 0u);
    EXPECT_EQ((NonceCheck{Kind::Expired, {}}.detail()), std::string_view("nonce_expired"));
}

TEST(NonceBook, BatchesHoldFourDifferentNoncesAndAreNumberedFromOne) {
    // A source that repeats itself: each repeated draw is drawn again.
    class Repeating final : public base::RandomSource {
    public:
        base::Result<void> fill(std::span<std::uint8_t> out) override {
            // The draws run 0, 0, 1, 1, 2, 2, 3: the second 0, 1 and 2 are already in the batch
            // and rejected, so four different nonces take seven calls.
            std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(calls_++ / 2));
            return {};
        }
        int calls_ = 0;
    } repeating;
    NonceBook book(repeating);
    auto first = book.issue_batch(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(repeating.calls_, 7);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(first->nonces[i].size(), 22u);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(first->nonces[i], first->nonces[j]);
    }
    EXPECT_EQ(book.issue_batch(0)->number, 2u);
}

TEST(NonceBook, SpendsAreRecordedAndReplaced) {
    NonceBook book;
    auto batch = book.issue_batch(0);
    ASSERT_TRUE(batch);
    Nonce n = bytes_of(batch->nonces[0]);
    book.spend(n, "s1");
    EXPECT_EQ(book.find(n, 10).kind, Kind::Used);
    EXPECT_EQ(book.find(n, 10).spent_by, "s1");
    book.spend(n, "s2");
    EXPECT_EQ(book.find(n, 200'000).spent_by, "s2");  // used whatever the age
    // This one was not spent, so its age decides: 200,000 ms is past 180,000 but within 360,000,
    // hence Expired and not Unknown.
    EXPECT_EQ(book.find(bytes_of(batch->nonces[1]), 200'000).kind, Kind::Expired);
    Nonce never{};
    EXPECT_EQ(book.find(never, 10).kind, Kind::Unknown);
}

TEST(NonceBook, TheHundredNinetyThirdBatchDropsTheFirstWithItsSpends) {
    base::SeededRandom random(2);
    NonceBook book(random);
    auto first = book.issue_batch(0);
    book.spend(bytes_of(first->nonces[0]), "a");
    book.spend(bytes_of(first->nonces[1]), "b");
    for (int i = 1; i < 192; ++i) ASSERT_TRUE(book.issue_batch(0));
    EXPECT_EQ(book.batches(), 192u);
    log::ScopedCapture capture;
    auto last = book.issue_batch(0);
    EXPECT_EQ(last->number, 193u);
    EXPECT_EQ(book.batches(), 192u);
    EXPECT_EQ(book.spends(), 0u);
    auto warn = capture->find(kTarget, "nonce book: more batches than it keeps; the oldest dropped with its spends");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].field_text("max"), "192");
    EXPECT_EQ(warn[0].field_text("spent_forgotten"), "2");
    EXPECT_EQ(book.find(bytes_of(first->nonces[0]), 0).kind, Kind::Unknown);
}

TEST(NonceBook, ASpendStaysWhileAnotherKeptBatchHoldsTheNonce) {
    RepeatingBatches same;
    NonceBook book(same);
    auto a = book.issue_batch(0);
    auto b = book.issue_batch(100);
    ASSERT_EQ(a->nonces, b->nonces);
    book.spend(bytes_of(a->nonces[0]), "s");
    // The result is how many spends went with the dropped batch: 0 while b still holds the nonce,
    // 1 when the last batch holding it goes.
    EXPECT_EQ(book.drop_batch(), 0u);
    EXPECT_EQ(book.find(bytes_of(a->nonces[0]), 100).kind, Kind::Used);
    EXPECT_EQ(book.drop_batch(), 1u);
    EXPECT_EQ(book.drop_batch(), 0u);  // empty
}

TEST(NonceBook, TheNewestBatchHoldingANonceDecides) {
    // The same four nonces in an expired batch and in a fresh one: the
    // search runs newest first, so the fresh batch answers.
    RepeatingBatches same;
    NonceBook book(same);
    auto old = book.issue_batch(0);
    auto fresh = book.issue_batch(200'000);
    ASSERT_EQ(old->nonces, fresh->nonces);
    // By the old batch alone the age is 200,000 ms and the answer would be Expired; by the newer
    // one the age is 0.
    EXPECT_EQ(book.find(bytes_of(old->nonces[1]), 200'000).kind, Kind::Fresh);
    EXPECT_EQ(book.batches(), 2u);  // neither aged out
}

TEST(NonceBook, AClockThatGoesBackAgesNothing) {
    NonceBook book;
    auto batch = book.issue_batch(1'000'000);
    // Asked 999,995 ms before the issue time: an unsigned subtraction would wrap to a huge age and
    // drop the batch, so a time before the issue has to count as no age.
    EXPECT_EQ(book.find(bytes_of(batch->nonces[3]), 5).kind, Kind::Fresh);
    EXPECT_EQ(book.batches(), 1u);
}

TEST(NonceBook, AFailingGeneratorLeavesTheBookAsItWas) {
    base::FailingRandom failing("no entropy");
    NonceBook book(failing);
    log::ScopedCapture capture;
    EXPECT_FALSE(book.issue_batch(0));
    EXPECT_EQ(book.counter(), 0u);
    EXPECT_EQ(book.batches(), 0u);
    EXPECT_EQ(capture->find(kTarget, "nonce book: the system random generator failed (no entropy); no batch").size(),
              1u);
}

TEST(NonceBook, ClearingKeepsTheCounter) {
    NonceBook book;
    auto batch = book.issue_batch(0);
    book.spend(bytes_of(batch->nonces[0]), "s");
    log::ScopedCapture capture;
    book.clear();
    auto line = capture->find(kTarget, "nonce book: cleared (resume from sleep)");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("batches"), "1");
    EXPECT_EQ(line[0].field_text("spent"), "1");
    EXPECT_EQ(book.find(bytes_of(batch->nonces[0]), 0).kind, Kind::Unknown);
    // Number 2 and not 1: clearing forgets batches and spends, but the numbering goes on, so one
    // book does not give a number twice.
    EXPECT_EQ(book.issue_batch(0)->number, 2u);
}

}  // namespace
}  // namespace halvern::core::viewer_keys

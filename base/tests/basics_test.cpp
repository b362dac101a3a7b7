/*
 * Pins the edge behaviour of small helpers: saturating arithmetic at compile time, and text, time,
 * error, identifier, random and thread helpers at run time. Where sibling functions differ only in
 * detail, one table row carries the input and the result of each, so the differences stand side by
 * side. System randomness and the system clock give no fixed values, so they are checked only
 * loosely. The thread test swaps the panic hook and has to put the former one back for whatever
 * runs after it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/saturating.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace halvern::base {
namespace {

// Stops at the ends, both ways, and only there.
static_assert(base::saturating_add(std::numeric_limits<std::int64_t>::max() - 1, std::int64_t{5}) ==
              std::numeric_limits<std::int64_t>::max());
// The sign of the second operand picks the end: adding -5 overflows with b not above zero, so the
// result is the minimum.
static_assert(base::saturating_add(std::numeric_limits<std::int64_t>::min() + 1, std::int64_t{-5}) ==
              std::numeric_limits<std::int64_t>::min());
static_assert(base::saturating_sub(std::numeric_limits<std::int64_t>::min(), std::int64_t{1}) ==
              std::numeric_limits<std::int64_t>::min());
// The minimum has no positive counterpart, so 0 minus it overflows by one; as b is negative, the
// result stops at the maximum.
static_assert(base::saturating_sub(std::int64_t{0}, std::numeric_limits<std::int64_t>::min()) ==
              std::numeric_limits<std::int64_t>::max());
static_assert(base::saturating_sub(std::int64_t{3}, std::int64_t{5}) == -2);
static_assert(base::saturating_inc(std::numeric_limits<std::uint32_t>::max()) == std::numeric_limits<std::uint32_t>::max());
// The duration overload turns its argument into milliseconds first: 2 s is 2000, and 1000 + 2000
// is 3000.
static_assert(base::saturating_add(std::int64_t{1'000}, std::chrono::seconds(2)) == 3'000);
static_assert(base::saturating_add(std::numeric_limits<std::int64_t>::max(), std::chrono::milliseconds(1)) ==
              std::numeric_limits<std::int64_t>::max());

// Only A to Z and a to z change case: bytes of UTF-8 and every other byte stay.
TEST(Ascii, CaseFoldTouchesOnlyAsciiLetters) {
    // @ and [ are the neighbours of A to Z, the backtick and { those of a to z, so a range that is
    // off by one shows here. The bytes above 0x7F are a UTF-8 capital and small letter, which must
    // not be folded into each other.
    EXPECT_EQ(ascii_lower("AbZ@[`{\xC3\x84\xC3\xA4"), "abz@[`{\xC3\x84\xC3\xA4");
    EXPECT_EQ(ascii_upper("aBz@[`{\xC3\xA4"), "ABZ@[`{\xC3\xA4");
    EXPECT_TRUE(iequals_ascii("Content-LENGTH", "content-length"));
    EXPECT_FALSE(iequals_ascii("k", "\xE2\x84\xAA"));  // the Kelvin sign is no K
    EXPECT_FALSE(iequals_ascii("ab", "abc"));
    EXPECT_FALSE(iequals_ascii("[", "{"));  // one bit apart, not letters
}

// Each kind of white space takes its own set from both ends and nothing inside.
TEST(Ascii, EachTrimTakesItsOwnWhiteSpace) {
    struct Row {
        const char* text;
        std::string_view ascii, c, json, blank;
    };
    // The sets differ by what they take beside space and tab: the blank trim nothing, the JSON one
    // CR and LF, the ASCII one form feed too, the C one vertical tab as well. The no-break space
    // is two bytes of UTF-8 and stays for all four. In the last row the blank trim stops at CR
    // from the front and at LF from the back.
    const Row rows[] = {
        {" \t a b \t ", "a b", "a b", "a b", "a b"},
        {"\r\na\r\n", "a", "a", "a", "\r\na\r\n"},
        {"\fa\f", "a", "a", "\fa\f", "\fa\f"},
        {"\va\v", "\va\v", "a", "\va\v", "\va\v"},
        {"\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},
        {" \t\r\n", "", "", "", "\r\n"},
    };
    for (const auto& row : rows) {
        // Printed with escapes, since the raw text is mostly white space and would be unreadable
        // in a failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(row.text)));
        EXPECT_EQ(trim_ascii_space(row.text), row.ascii);
        EXPECT_EQ(trim_c_space(row.text), row.c);
        EXPECT_EQ(trim_blanks_and_line_breaks(row.text), row.json);
        EXPECT_EQ(trim_ascii_blank(row.text), row.blank);
    }
}

// Whole milliseconds round towards zero; the unsigned form never wraps.
TEST(Milliseconds, WholeMillisecondsRoundDownAndStopAtZero) {
    using std::chrono::microseconds;
    EXPECT_EQ(whole_ms(microseconds(1'999)), 1u);
    EXPECT_EQ(whole_ms(microseconds(-1)), 0u);
    EXPECT_EQ(whole_ms(microseconds(-5'000)), 0u);
    // Signed conversion cuts towards zero: -1.999 ms is -1, where rounding down would give -2.
    EXPECT_EQ(to_ms(microseconds(-1'999)), -1);
    EXPECT_EQ(to_ms(microseconds(2'000)), 2);
    // A wall time at either end of its range is held, not wrapped.
    EXPECT_EQ(non_negative_ms(std::numeric_limits<std::int64_t>::min()), 0u);
    EXPECT_EQ(non_negative_ms(-1), 0u);
    EXPECT_EQ(non_negative_ms(std::numeric_limits<std::int64_t>::max()), 9'223'372'036'854'775'807u);
}

// Each context() adds an outer layer: message() gives the outermost text alone, display() joins
// the layers with colons, and code() still finds the system error at the root. The expected text
// asks the category for its message, so the test does not depend on the C library's wording.
TEST(Error, ChainDisplaysOutermostFirst) {
    Error root(std::error_code(ENOENT, std::system_category()));
    Error e = root.context("read config.json").context("load settings");
    EXPECT_EQ(e.display(), "load settings: read config.json: " + std::error_code(ENOENT, std::system_category()).message());
    EXPECT_EQ(e.message(), "load settings");
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(Error("plain").display(), "plain");
    Result<int> r = fail("nope");
    EXPECT_EQ(r.error().display(), "nope");
}

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
    // `controls`: the same text with only its control characters escaped.
    struct Row {
        std::string_view text, quoted, controls;
    };
    // The explicit length 6 keeps the zero byte, at which a plain literal would end the view. C1
    // controls are the two-byte sequences C2 80 to C2 9F, so C2 A0 and a lone C2 at the end are
    // left alone. In the row starting 1234567, C2 is byte 7 and 85 byte 8, one on each side of an
    // eight-byte step.
    const Row rows[] = {
        {"", R"("")", ""},
        {"debug", R"("debug")", "debug"},
        {"a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
        {std::string_view("\n\r\t\0\x1b\x7f", 6), R"("\n\r\t\0\u{1b}\u{7f}")", R"(\n\r\t\0\u{1b}\u{7f})"},
        {"x\xc2\x85y\xc2\x9f", R"("x\u{85}y\u{9f}")", R"(x\u{85}y\u{9f})"},                  // C1 controls
        {"\xc2\xa0\xd0\xbf\xc2", "\"\xc2\xa0\xd0\xbf\xc2\"", "\xc2\xa0\xd0\xbf\xc2"},  // other text as it is
        // Longer texts, read eight bytes at a time: a control in a later
        // step, one whose two bytes straddle two steps, and none at all.
        {"session=abc ok\x7f", R"("session=abc ok\u{7f}")", R"(session=abc ok\u{7f})"},
        {"1234567\xc2\x85 rest", R"("1234567\u{85} rest")", R"(1234567\u{85} rest)"},
        {"a longer line, \xc2\xa2 5, ~}|{ and no control", "\"a longer line, \xc2\xa2 5, ~}|{ and no control\"",
         "a longer line, \xc2\xa2 5, ~}|{ and no control"},
        {"sixteen bytes go\x01", R"("sixteen bytes go\u{1}")", R"(sixteen bytes go\u{1})"},
        {"fifteen chars..\xc2\x9f", R"("fifteen chars..\u{9f}")", R"(fifteen chars..\u{9f})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.quoted);
        EXPECT_EQ(quoted(row.text), row.quoted);
        EXPECT_EQ(escape_controls(row.text), row.controls);
        // The expected answer is derived: a text has controls exactly when escaping them changes
        // it.
        EXPECT_EQ(has_controls(row.text), row.controls != row.text);
    }
}

TEST(Uuid, Version4Form) {
    std::array<std::uint8_t, 16> ones{};
    // All ones and all zeros show which bits are forced: the version digit is 4 in both, and the
    // top two bits of byte 8 become 10, turning ff into bf and 00 into 80.
    ones.fill(0xff);
    EXPECT_EQ(uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(uuid_v4_from_bytes({}), "00000000-0000-4000-8000-000000000000");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = uuid_v4();
        ASSERT_TRUE(id.has_value());
        ASSERT_EQ(id->size(), 36u);
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), index 19 that of the
        // fourth; the latter has two free bits, hence 8, 9, a or b.
        EXPECT_EQ((*id)[14], '4');
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 100u);
    FailingRandom broken("no entropy");
    auto failed = uuid_v4(broken);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "no entropy");
}

TEST(Random, SeededIsDeterministic) {
    SeededRandom a(42), b(42), c(43);
    // 33 bytes do not divide into whole 4- or 8-byte words, so an odd tail is compared too.
    std::array<std::uint8_t, 33> x{}, y{}, z{};
    ASSERT_TRUE(a.fill(x));
    ASSERT_TRUE(b.fill(y));
    ASSERT_TRUE(c.fill(z));
    EXPECT_EQ(x, y);
    EXPECT_NE(x, z);
    std::array<std::uint8_t, 64> sys{};
    ASSERT_TRUE(system_random().fill(sys));
    EXPECT_NE(sys, decltype(sys){});
}

TEST(ManualClock, MovesOnlyWhenTold) {
    ManualClock clock(1'000, std::chrono::seconds(10));
    Instant t0 = clock.now();
    EXPECT_EQ(clock.now(), t0);
    clock.advance(std::chrono::microseconds(600));
    clock.advance(std::chrono::microseconds(600));
    EXPECT_EQ(clock.now() - t0, std::chrono::microseconds(1200));
    // Two steps of 600 us make 1.2 ms. Rounding each step by itself would lose both and leave the
    // wall time at 1000.
    EXPECT_EQ(clock.wall_unix_ms(), 1'001);  // sub-millisecond steps add up
    EXPECT_EQ(clock.since_boot(), std::chrono::seconds(10) + std::chrono::microseconds(1200));
    // Setting the wall time, even backwards, must not move the monotonic reading that timers use.
    clock.set_wall_unix_ms(5);
    EXPECT_EQ(clock.wall_unix_ms(), 5);
    EXPECT_EQ(clock.now() - t0, std::chrono::microseconds(1200));
    EXPECT_GT(system_clock().since_boot(), Duration::zero());
}

TEST(Threads, NamedThreadReportsWhatEscapes) {
    std::vector<PanicInfo> panics;
    std::mutex m;
    auto previous = set_panic_hook([&](const PanicInfo& info) {
        std::lock_guard lock(m);
        panics.push_back(info);
    });
    std::string seen_name;
    // The exception leaves the thread's function, and the hook gets it with the thread's full name
    // while join() returns as usual. The locals captured by reference are read only after the
    // join.
    auto t = spawn_thread("halvern-journal-writer-long-name", [&] {
        seen_name = current_thread_name();
        throw std::runtime_error("disk on fire");
    });
    t.join();
    set_panic_hook(previous);
    EXPECT_EQ(seen_name, "halvern-journal-writer-long-name");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].thread, "halvern-journal-writer-long-name");
    EXPECT_EQ(panics[0].message, "disk on fire");
    char kernel_name[32] = {};
    auto t2 = spawn_thread("halvern-0123456789abcdef", [&] { pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name); });
    t2.join();
    // Linux keeps 15 bytes of a thread name and a terminating zero, so the kernel sees a cut name
    // while current_thread_name() gives the whole one.
    EXPECT_STREQ(kernel_name, "halvern-0123456");
}

}  // namespace
}  // namespace halvern::base

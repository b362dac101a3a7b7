/*
 * Turns the value of an fmtp line into typed parameters and back into text. A text is tried as
 * key=value pairs, then as slash-separated numbers, then as an event range, and anything else
 * becomes Unknown. A FormatParamList keeps its text until it is first needed; an atomic state
 * moves it from text through busy to read, so that one thread converts it while others wait.
 * Copying a list takes part in the same protocol. The quick form test accepts a text without
 * building any parameters.
 */
#include "media/sdp/format_param.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/sdp/find_byte.hpp"
#include "media/sdp/number.hpp"

namespace pelago::sdp {

namespace {

// The two level lists share no value, so the level alone settles which codec a profile, tier and
// level triple can belong to.
constexpr std::uint8_t kH265Levels[] = {30, 60, 63, 90, 93, 120, 123, 150, 153, 156, 180, 183, 186};
constexpr std::uint8_t kH266Levels[] = {16, 32, 35, 48, 51, 64, 67, 80, 83, 86, 96, 99, 102, 105, 255};

// Drops the reason for a failed parse, as the callers here only need to know that there is no
// value.
template <class T>
std::optional<T> unsigned_value(std::string_view text, unsigned base = 10) {
    auto r = parse_unsigned<T>(text, base);
    if (!r) return std::nullopt;
    return *r;
}

// Gives nothing both for a key it does not know and for a known key whose number does not parse;
// read_one treats the two alike.
std::optional<FormatParam> read_known(std::string_view key, std::string_view value) {
    using namespace fmtp;
    // Flags cannot fail to parse: "1" is true and any other text, such as "true" or "01", is
    // false.
    const bool flag = value == "1";
    // Keys compare exactly; the first letter picks the few to compare.
    switch (key.empty() ? '\0' : key[0]) {
    case 'a':
        if (key == "apt") {
            if (auto v = unsigned_value<std::uint8_t>(value)) return Apt{*v};
        }
        break;
    case 'l':
        if (key == "level-asymmetry-allowed") return LevelAsymmetryAllowed{flag};
        if (key == "level-idx") {
            if (auto v = unsigned_value<std::uint8_t>(value)) return LevelIdx{*v};
        }
        break;
    case 'm':
        if (key == "minptime") {
            if (auto v = unsigned_value<std::uint8_t>(value)) return MinPTime{*v};
        }
        break;
    case 'p':
        if (key == "packetization-mode") {
            if (auto v = unsigned_value<std::uint8_t>(value)) return PacketizationMode{*v};
        } else if (key == "profile-level-id") {
            // Hexadecimal goes first, so digits that are valid in both bases are read as hex:
            // "640032" becomes 0x640032. Swapping the two attempts would change such values.
            if (auto v = unsigned_value<std::uint32_t>(value, 16)) return ProfileLevelId{*v};
            if (auto v = unsigned_value<std::uint32_t>(value)) return ProfileLevelId{*v};
        } else if (key == "profile-id") {
            if (auto v = unsigned_value<std::uint32_t>(value)) return ProfileId{*v};
        } else if (key == "profile") {
            if (auto v = unsigned_value<std::uint8_t>(value)) return Profile{*v};
        }
        break;
    case 's':
        if (key == "stereo") return Stereo{flag};
        if (key == "sprop-stereo") return SpropStereo{flag};
        if (key == "sprop-max-don-diff") {
            if (auto v = unsigned_value<std::uint16_t>(value)) return SpropMaxDonDiff{*v};
        }
        break;
    case 't':
        if (key == "tier") {
            if (auto v = unsigned_value<std::uint8_t>(value)) return Tier{*v};
        }
        break;
    case 'u':
        if (key == "useinbandfec") return UseInbandFec{flag};
        if (key == "usedtx") return UseDtx{flag};
        break;
    default: break;
    }
    return std::nullopt;
}

// Always returns a parameter, so each pair handed in adds one entry. Unknown holds neither key nor
// value, which makes the trace line the one place where they still appear.
FormatParam read_one(std::string_view key, std::string_view value, bool log) {
    if (auto p = read_known(key, value)) return *p;
    if (log) HLOG_TRACE("pelago::sdp::data", halvern::log::format("Failed to parse FormatParam: {}={}", key, value));
    return fmtp::Unknown{};
}

std::optional<FormatParam> profile_tier_level(std::optional<std::string_view> profile,
                                              std::optional<std::string_view> tier,
                                              std::optional<std::string_view> level) {
    // All three parts are needed, and each must fit in a byte.
    if (!profile || !tier || !level) return std::nullopt;
    auto p = unsigned_value<std::uint8_t>(*profile);
    auto t = unsigned_value<std::uint8_t>(*tier);
    auto l = unsigned_value<std::uint8_t>(*level);
    if (!p || !t || !l) return std::nullopt;
    bool h265_level = std::find(std::begin(kH265Levels), std::end(kH265Levels), *l) != std::end(kH265Levels);
    // Profile 1, tier 0, level 93 is taken here as H.265. With level 51 this test fails, and the
    // same profile and tier become an H.266 triple with profile index 0.
    if (*p >= 1 && *p <= 11 && *t <= 1 && h265_level) return fmtp::H265ProfileTierLevel{*p, *t, *l};
    if (auto h266 = codec_level_code(*p, *t, *l)) return *h266;
    return std::nullopt;
}

template <class List>
void parse_params(std::span<const std::pair<std::string_view, std::string_view>> pairs, bool log, List& out) {
    // A profile-id by itself does not count as part of a triple, because it is also a parameter in
    // its own right. Only level-id or tier-flag switches to the gathering path.
    bool triple = std::any_of(pairs.begin(), pairs.end(),
                              [](const auto& kv) { return kv.first == "level-id" || kv.first == "tier-flag"; });
    if (!triple) {
        // This path keeps the pairs as they came, duplicates included, while the gathering path
        // below merges repeated keys.
        out.reserve(pairs.size());
        for (const auto& [k, v] : pairs) out.push_back(read_one(k, v, log));
        return;
    }
    // Gathered by key, first-seen order, later values winning. The index
    // keeps this linear however many pairs a hostile line carries.
    std::vector<std::pair<std::string_view, std::string_view>> gathered;
    // Maps a key to its slot in gathered. Slots are used rather than pointers, and the views point
    // into the caller's text, which must outlive this call.
    std::unordered_map<std::string_view, std::size_t> index;
    gathered.reserve(pairs.size());
    index.reserve(pairs.size());
    for (const auto& [k, v] : pairs) {
        // The size before the append is the slot the new pair will get. A repeated key keeps its
        // first place and takes the later value: x=1;level-id=93;x=2 gathers x=2 and then
        // level-id=93.
        auto [it, fresh] = index.try_emplace(k, gathered.size());
        if (fresh) {
            gathered.emplace_back(k, v);
        } else {
            gathered[it->second].second = v;
        }
    }
    auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = index.find(key);
        if (it == index.end()) return std::nullopt;
        return gathered[it->second].second;
    };
    // The combined triple goes in front of the other parameters, wherever its parts stood in the
    // line.
    if (auto ptl = profile_tier_level(value_of("profile-id"), value_of("tier-flag"), value_of("level-id")))
        out.push_back(*ptl);
    for (const auto& [k, v] : gathered) {
        // These keys are represented by the triple alone, so they are not read one by one as well.
        if (k == "profile-id" || k == "tier-flag" || k == "level-id") continue;
        out.push_back(read_one(k, v, log));
    }
}

// key=value pairs joined by ";", with spaces around a pair, each given to
// `on_pair`; false when the text is not in that form. Any blank other than a
// space (or a control byte) is the grammar's to read.
template <class OnPair>
bool scan_pairs(std::string_view s, OnPair on_pair) {
    // Walks the text once with a single cursor and hands out views without copying. Pairs are
    // reported as they are found, so on_pair may already have run when the result is false, and
    // the caller must then ignore what it collected.
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto blank = [](char ch) { return static_cast<unsigned char>(ch) <= ' '; };
    for (;;) {
        while (i < n && s[i] == ' ') ++i;
        const std::size_t key = i;
        // A space inside the key fails the form too.
        for (; i < n && s[i] != '='; ++i)
            if (blank(s[i])) return false;
        // Refuses an empty key and a key with no "=" after it. It also refuses a trailing ";",
        // since the cursor is then at the end with no key begun.
        if (i == key || i == n) return false;
        // The cursor steps past the "=", so the key's length is value - 1 - key: in "apt=96" value
        // is 4 and the key has 3 bytes.
        const std::size_t value = ++i;
        // Only ";" or a space ends a value, so "a=b=c" gives key a and value b=c.
        for (; i < n && s[i] != ';'; ++i) {
            if (!blank(s[i])) continue;
            if (s[i] != ' ') return false;
            break;
        }
        if (i == value) return false;
        on_pair(s.substr(key, value - 1 - key), s.substr(value, i - value));
        while (i < n && s[i] == ' ') ++i;
        if (i == n) return true;
        // After a value and its spaces only ";" may follow, which is what refuses "a=1 2".
        if (s[i] != ';') return false;
        ++i;
    }
}

// Whether any byte of `s` is a blank or a control byte (at or below a
// space).
bool has_blank(std::string_view s) {
    // Picks the widest step the length allows, and no load reaches outside the text.
    const std::size_t n = s.size();
    const char* const b = s.data();
#if defined(__SSE2__)
    if (n >= 16) {
        // Blocks of 16, the last one overlapping the one before it.
        const __m128i above = _mm_set1_epi8(' ' + 1);
        const auto block_has_blank = [&](std::size_t at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
            // The unsigned maximum equals the byte itself exactly when the byte is 0x21 or more,
            // so a full mask means that the block has no blank. Bytes from 0x80 up count as above
            // a space, which a signed comparison would get wrong.
            return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, above), v)) != 0xFFFF;
        };
        // The strict comparison leaves the tail to the final block. With 40 bytes the blocks start
        // at 0, 16 and 24; with exactly 16 the loop does not run.
        for (std::size_t i = 0; i + 16 < n; i += 16)
            if (block_has_blank(i)) return true;
        return block_has_blank(n - 16);
    }
#endif
    // Eight bytes at a time, the last word overlapping the one before it: a
    // byte below 0x21 (its top bit clear) leaves its top bit set in the
    // result; a borrow only marks bytes above a marked one.
    const auto word_has_blank = [&](std::size_t at) {
        std::uint64_t w = 0;
        std::memcpy(&w, b + at, 8);
        // Only whether any mark exists matters, not which byte has it, so this works in either
        // byte order.
        return ((w - 0x2121212121212121ull) & ~w & 0x8080808080808080ull) != 0;
    };
    if (n >= 8) {
        // The same overlap with words: 13 bytes are covered by words at 0 and 5.
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word_has_blank(i)) return true;
        return word_has_blank(n - 8);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(b[i]) <= ' ') return true;
    return false;
}

// "N/N/...", naming the primary payload of a redundancy payload: the first.
bool slashed_numbers(std::string_view s, std::uint8_t& first) {
    // The comparison includes the end so that an empty field after a final slash is still given to
    // the parser. After the last field, at becomes size + 1 and the loop stops.
    for (std::size_t at = 0, k = 0; at <= s.size(); ++k) {
        const auto slash = std::min(find_byte(s, '/', at), s.size());
        auto v = parse_unsigned<std::uint8_t>(s.substr(at, slash - at));
        if (!v) return false;
        // "111/63" sets first to 111. A later field may still fail, so first means something only
        // when the result is true. A single number without a slash is accepted too.
        if (k == 0) first = *v;
        at = slash + 1;
    }
    return true;
}

// "0-N", a telephone-event range.
bool event_range(std::string_view s, std::uint8_t& top) {
    if (!s.starts_with("0-") || s.size() == 2) return false;
    const std::string_view digits = s.substr(2);
    // The digits are checked here so that the form does not depend on what else the number parser
    // might accept, such as a sign.
    if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
    auto v = parse_unsigned<std::uint8_t>(digits);
    if (!v) return false;
    top = *v;
    return true;
}

}  // namespace

// Must agree with scan_pairs on texts without blanks, because read_text later splits the same text
// with that function.
bool reads_as_format_params(std::string_view text) {
    // The usual value, pairs with no blank at all: a key of anything but
    // "=", then "=", a value of anything but ";", the pairs joined by ";".
    if (!has_blank(text)) {
        for (std::size_t at = 0;;) {
            const auto eq = find_byte(text, '=', at);
            // Leaves the loop rather than returning false, since a text that is not pairs, such as
            // "111/63" or "0-15", can still pass the number forms below.
            if (eq == std::string_view::npos || eq == at || eq + 1 == text.size()) break;
            const auto semi = find_byte(text, ';', eq + 1);
            // With no further ";" the last value runs to the end of the text, and it is known not
            // to be empty.
            if (semi == std::string_view::npos) return true;
            if (semi == eq + 1) break;
            // A trailing ";" puts at on the end of the text, where the next search finds no "="
            // and the pair form fails.
            at = semi + 1;
        }
    } else if (scan_pairs(text, [](std::string_view, std::string_view) {})) {
        return true;
    }
    std::uint8_t ignored = 0;
    return slashed_numbers(text, ignored) || event_range(text, ignored);
}

// Const because it runs on first access to a list that callers see as unchanged. It returns with
// the parameters in place, whichever thread put them there.
void FormatParamList::read_text() const {
    for (;;) {
        // Set afresh on each turn because a failed exchange overwrites it with the state it saw.
        // The weak form may also fail while the state is still kText, which just costs another
        // turn.
        std::uint8_t expected = kText;
        if (state_.compare_exchange_weak(expected, kBusy, std::memory_order_acquire)) break;
        if (expected == kRead) return;
        std::this_thread::yield();  // another thread reads or copies the text
    }
    // A view into this list's own storage, so it must not be used once that storage is replaced
    // below.
    const std::string_view text = this->text();
    FormatParamList params;
    // A line's few pairs stay on the stack; a hostile line's many do not.
    constexpr std::size_t kFew = 8;
    std::array<std::pair<std::string_view, std::string_view>, kFew> few;
    std::vector<std::pair<std::string_view, std::string_view>> many;
    std::size_t count = 0;
    std::uint8_t number = 0;
    const bool pairs = scan_pairs(text, [&](std::string_view k, std::string_view v) {
        if (count < kFew) {
            few[count] = {k, v};
        } else {
            // At the ninth pair the first eight move over, so many then holds the whole line in
            // order. Exactly eight pairs stay on the stack.
            if (count == kFew) many.assign(few.begin(), few.end());
            many.emplace_back(k, v);
        }
        ++count;
    });
    if (pairs) {
        // The test must match the one in the callback: above kFew the vector holds everything,
        // otherwise only the first count entries of few are set.
        parse_format_params(count > kFew ? std::span(many) : std::span(few.data(), count), params);
    } else if (slashed_numbers(text, number)) {
        params = {fmtp::RedPt{number}};
    } else if (event_range(text, number)) {
        params = {fmtp::EventRange{number}};
    } else {
        params = {fmtp::Unknown{}};  // any other text, as the grammar reads it
    }
    // The parameters take the text's place.
    release();
    // Takes over the local list's storage whole, inline bytes and heap pointer alike, since the
    // parameters may be in either.
    std::memcpy(room_, params.room_, sizeof(room_));
    heap_ = params.heap_;
    size_ = params.size_;
    capacity_ = params.capacity_;
    // The heap block now belongs to this list, and clearing the pointer keeps the local list's
    // destructor from freeing it.
    params.heap_ = nullptr;
    // Has to come last: the release store publishes the fields written above to any thread that
    // then sees kRead with acquire.
    state_.store(kRead, std::memory_order_release);
}

void FormatParamList::grow(std::size_t n) const {
    auto* bigger = static_cast<FormatParam*>(::operator new(n * sizeof(FormatParam)));
    // Copies raw bytes, which relies on FormatParam being trivially copyable. It must happen
    // before the release, because params() still points at the old storage, and n must be at least
    // size_.
    if (size_ != 0) std::memcpy(static_cast<void*>(bigger), params(), size_ * sizeof(FormatParam));
    release();
    heap_ = bigger;
    capacity_ = static_cast<std::uint32_t>(n);
}

void FormatParamList::copy_from(const FormatParamList& o) {
    // The text of a list not read yet is copied as text; the other's state
    // is held busy meanwhile, so that a first read on another thread waits.
    for (;;) {
        std::uint8_t expected = kText;
        if (o.state_.compare_exchange_weak(expected, kBusy, std::memory_order_acquire)) {
            // The busy state keeps the other list's text from being replaced while it is copied.
            // The state then goes back to kText, so copying does not force a read.
            assign_text(o.text());
            o.state_.store(kText, std::memory_order_release);
            return;
        }
        // Once kRead is seen, read_text will not replace the storage again, so the parameters are
        // copied without holding the state.
        if (expected == kRead) break;
        std::this_thread::yield();
    }
    // Room is made before the copy, so that params() points at storage large enough for all the
    // elements.
    if (o.size_ > kInline) grow(o.size_);
    if (o.size_ != 0) std::memcpy(static_cast<void*>(params()), o.params(), o.size_ * sizeof(FormatParam));
    size_ = o.size_;
}

FormatParam read_format_param(std::string_view key, std::string_view value) {
    return read_one(key, value, true);
}

std::vector<FormatParam> parse_format_params(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::vector<FormatParam> out;
    parse_params(pairs, true, out);
    return out;
}

void parse_format_params(std::span<const std::pair<std::string_view, std::string_view>> pairs,
                         FormatParamList& out) {
    // parse_params only appends, so old entries would otherwise stay in front of the new ones.
    out.clear();
    parse_params(pairs, true, out);
}

std::vector<FormatParam> parse_format_params_quiet(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::vector<FormatParam> out;
    parse_params(pairs, false, out);
    return out;
}

std::optional<fmtp::H266ProfileTierLevel> codec_level_code(std::uint8_t profile_id, std::uint8_t tier_flag,
                                                          std::uint8_t level_id) {
    // Accepts 1, 17, 33 and so on up to 113, which the division below turns into indexes 0 to 7.
    bool profile_ok = profile_id >= 1 && profile_id <= 113 && (profile_id - 1) % 16 == 0;
    bool level_ok = std::find(std::begin(kH266Levels), std::end(kH266Levels), level_id) != std::end(kH266Levels);
    if (!profile_ok || tier_flag > 1 || !level_ok) return std::nullopt;
    return fmtp::H266ProfileTierLevel{static_cast<std::uint8_t>((profile_id - 1) / 16), tier_flag, level_id};
}

std::string write_format_param(const FormatParam& param) {
    using namespace fmtp;
    // Has one overload per alternative, so adding a type to FormatParam without a writer here
    // fails to compile.
    struct Writer {
        std::string operator()(const MinPTime& p) const { return fmt::format("minptime={}", p.value); }
        std::string operator()(const Stereo& p) const { return fmt::format("stereo={}", p.value ? 1 : 0); }
        std::string operator()(const SpropStereo& p) const { return fmt::format("sprop-stereo={}", p.value ? 1 : 0); }
        std::string operator()(const UseInbandFec& p) const { return fmt::format("useinbandfec={}", p.value ? 1 : 0); }
        std::string operator()(const UseDtx& p) const { return fmt::format("usedtx={}", p.value ? 1 : 0); }
        std::string operator()(const LevelAsymmetryAllowed& p) const {
            return fmt::format("level-asymmetry-allowed={}", p.value ? 1 : 0);
        }
        std::string operator()(const PacketizationMode& p) const {
            return fmt::format("packetization-mode={}", p.value);
        }
        // Padded to six hex digits: 0x1f is written as 00001f. A value that was read as decimal
        // also comes out in hex.
        std::string operator()(const ProfileLevelId& p) const { return fmt::format("profile-level-id={:06x}", p.value); }
        std::string operator()(const ProfileId& p) const { return fmt::format("profile-id={}", p.value); }
        std::string operator()(const Profile& p) const { return fmt::format("profile={}", p.value); }
        std::string operator()(const LevelIdx& p) const { return fmt::format("level-idx={}", p.value); }
        std::string operator()(const Tier& p) const { return fmt::format("tier={}", p.value); }
        std::string operator()(const H265ProfileTierLevel& p) const {
            return fmt::format("profile-id={};tier-flag={};level-id={}", p.profile, p.tier, p.level);
        }
        std::string operator()(const H266ProfileTierLevel& p) const {
            // Reverses the index made in codec_level_code: profile 17 is stored as 1 and written
            // as 17 again.
            return fmt::format("profile-id={};tier-flag={};level-id={}", 16 * p.profile_index + 1, p.tier, p.level);
        }
        std::string operator()(const SpropMaxDonDiff& p) const { return fmt::format("sprop-max-don-diff={}", p.value); }
        std::string operator()(const EventRange& p) const { return fmt::format("0-{}", p.value); }
        std::string operator()(const Apt& p) const { return fmt::format("apt={}", p.value); }
        // Only the first number is stored, so "111/111/111" is written back as "111/111".
        std::string operator()(const RedPt& p) const { return fmt::format("{}/{}", p.value, p.value); }
        // Gives empty text, so a caller that joins parameters has to allow for an empty piece.
        std::string operator()(const Unknown&) const { return {}; }
    };
    return std::visit(Writer{}, param);
}

}  // namespace pelago::sdp

#pragma once
// The parameters of an a=fmtp line: the vocabulary, reading one key and
// value, reading a whole line's pairs (with the H.265 and H.266 profile, tier
// and level triples), and the written form of each parameter.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "media/common/ids.hpp"

namespace pelago::sdp {

namespace fmtp {
struct MinPTime { std::uint8_t value; friend bool operator==(const MinPTime&, const MinPTime&) = default; };
struct Stereo { bool value; friend bool operator==(const Stereo&, const Stereo&) = default; };
struct SpropStereo { bool value; friend bool operator==(const SpropStereo&, const SpropStereo&) = default; };
struct UseInbandFec { bool value; friend bool operator==(const UseInbandFec&, const UseInbandFec&) = default; };
struct UseDtx { bool value; friend bool operator==(const UseDtx&, const UseDtx&) = default; };
struct LevelAsymmetryAllowed {
    bool value;
    friend bool operator==(const LevelAsymmetryAllowed&, const LevelAsymmetryAllowed&) = default;
};
struct PacketizationMode {
    std::uint8_t value;
    friend bool operator==(const PacketizationMode&, const PacketizationMode&) = default;
};
struct ProfileLevelId { std::uint32_t value; friend bool operator==(const ProfileLevelId&, const ProfileLevelId&) = default; };
struct ProfileId { std::uint32_t value; friend bool operator==(const ProfileId&, const ProfileId&) = default; };
struct Profile { std::uint8_t value; friend bool operator==(const Profile&, const Profile&) = default; };
struct LevelIdx { std::uint8_t value; friend bool operator==(const LevelIdx&, const LevelIdx&) = default; };
struct Tier { std::uint8_t value; friend bool operator==(const Tier&, const Tier&) = default; };
// profile 1 to 11, tier flag 0 or 1, one of the H.265 level ids.
struct H265ProfileTierLevel {
    std::uint8_t profile;
    std::uint8_t tier;
    std::uint8_t level;
    friend bool operator==(const H265ProfileTierLevel&, const H265ProfileTierLevel&) = default;
};
// profile index 0 to 7 (profile id 16 × index + 1), tier flag, level id.
struct H266ProfileTierLevel {
    std::uint8_t profile_index;
    std::uint8_t tier;
    std::uint8_t level;
    friend bool operator==(const H266ProfileTierLevel&, const H266ProfileTierLevel&) = default;
};
struct SpropMaxDonDiff { std::uint16_t value; friend bool operator==(const SpropMaxDonDiff&, const SpropMaxDonDiff&) = default; };
// The highest telephone-event number, from the "0-N" form.
struct EventRange { std::uint8_t value; friend bool operator==(const EventRange&, const EventRange&) = default; };
struct Apt { Pt value; friend bool operator==(const Apt&, const Apt&) = default; };
// The primary payload of a redundancy payload, from the "N/N" form.
struct RedPt { Pt value; friend bool operator==(const RedPt&, const RedPt&) = default; };
// A key the stack does not know, or a value that does not read.
struct Unknown { friend bool operator==(const Unknown&, const Unknown&) = default; };
}  // namespace fmtp

using FormatParam = std::variant<fmtp::MinPTime, fmtp::Stereo, fmtp::SpropStereo, fmtp::UseInbandFec, fmtp::UseDtx,
                                 fmtp::LevelAsymmetryAllowed, fmtp::PacketizationMode, fmtp::ProfileLevelId,
                                 fmtp::ProfileId, fmtp::Profile, fmtp::LevelIdx, fmtp::Tier,
                                 fmtp::H265ProfileTierLevel, fmtp::H266ProfileTierLevel, fmtp::SpropMaxDonDiff,
                                 fmtp::EventRange, fmtp::Apt, fmtp::RedPt, fmtp::Unknown>;

// The parameters of one a=fmtp line. A line carries a few; those stay in
// the record itself, so that reading an offer's many fmtp lines allocates
// nothing for them. A longer list moves to the heap.
//
// A list read from an offer keeps the line's text and reads it into
// parameters only when first asked for (`assign_text`): most of an offer's
// fmtp lines name payload types the answer never takes. The text stays in
// the record's own room too while it fits, as a browser's lines do. That
// first read may come from several threads reading one shared record at
// once; one of them reads the text, the others wait for it. A copy taken
// before the first read copies the text.
class FormatParamList {
public:
    FormatParamList() = default;
    FormatParamList(std::initializer_list<FormatParam> params) {
        for (const auto& p : params) append(p);
    }
    FormatParamList(const std::vector<FormatParam>& params) {  // NOLINT(google-explicit-constructor)
        for (const auto& p : params) append(p);
    }
    FormatParamList(const FormatParamList& o) { copy_from(o); }
    FormatParamList& operator=(const FormatParamList& o) {
        if (this != &o) {
            clear();
            copy_from(o);
        }
        return *this;
    }
    FormatParamList(FormatParamList&& o) noexcept { take(o); }
    FormatParamList& operator=(FormatParamList&& o) noexcept {
        if (this != &o) {
            clear();
            take(o);
        }
        return *this;
    }
    ~FormatParamList() { release(); }

    // Makes the list the parameters of the text after an a=fmtp line's
    // payload type and its space, read on first use. `text` is one
    // `reads_as_format_params` takes.
    void assign_text(std::string_view text) {
        clear();
        char* to = text.size() <= kRoomBytes ? reinterpret_cast<char*>(room_)
                                              : static_cast<char*>(heap_ = ::operator new(text.size()));
        std::memcpy(to, text.data(), text.size());
        size_ = static_cast<std::uint32_t>(text.size());
        state_.store(kText, std::memory_order_relaxed);
    }

    void push_back(const FormatParam& p) {
        read();
        append(p);
    }
    void reserve(std::size_t n) {
        read();
        if (n > kInline && n > capacity_) grow(n);
    }
    void clear() {
        release();
        heap_ = nullptr;
        size_ = capacity_ = 0;
        state_.store(kRead, std::memory_order_relaxed);
    }

    [[nodiscard]] std::size_t size() const { return read().size_; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] const FormatParam* data() const { return read().params(); }
    [[nodiscard]] FormatParam* data() { return read().params(); }
    // (`size_` counts the text's bytes until the first read: read first.)
    [[nodiscard]] const FormatParam* begin() const { return data(); }
    [[nodiscard]] const FormatParam* end() const {
        const FormatParam* first = data();
        return first + size_;
    }
    [[nodiscard]] FormatParam* begin() { return data(); }
    [[nodiscard]] FormatParam* end() {
        FormatParam* first = data();
        return first + size_;
    }
    [[nodiscard]] const FormatParam& operator[](std::size_t i) const { return data()[i]; }
    operator std::span<const FormatParam>() const { return {begin(), end()}; }  // NOLINT(google-explicit-constructor)

    // Removes every parameter `pred` holds for, keeping the others' order.
    template <class Pred>
    friend std::size_t erase_if(FormatParamList& list, Pred pred) {
        FormatParamList kept;
        for (const auto& p : list)
            if (!pred(p)) kept.append(p);
        const std::size_t removed = list.size() - kept.size();
        list = std::move(kept);
        return removed;
    }

    friend bool operator==(const FormatParamList& a, const FormatParamList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

    // A text of at most `kRoomBytes` bytes, and at most `kInline`
    // parameters, stay in the record itself: such a list holds no memory of
    // its own.
    static constexpr std::size_t kRoomBytes = 72;
    static constexpr std::size_t kInline = kRoomBytes / sizeof(FormatParam);

private:
    static_assert(std::is_trivially_copyable_v<FormatParam> && std::is_trivially_destructible_v<FormatParam>);
    // Where the list stands: read (or built), text only, text being read
    // (or copied).
    static constexpr std::uint8_t kRead = 0, kText = 1, kBusy = 2;

    const FormatParamList& read() const {
        if (state_.load(std::memory_order_acquire) != kRead) read_text();
        return *this;
    }
    FormatParamList& read() {
        std::as_const(*this).read();
        return *this;
    }
    void read_text() const;
    // The parameters, once read: in the room until they outgrow it.
    [[nodiscard]] FormatParam* params() const {
        return capacity_ != 0 ? static_cast<FormatParam*>(heap_) : std::launder(reinterpret_cast<FormatParam*>(room_));
    }
    // The text, before the first read.
    [[nodiscard]] std::string_view text() const {
        return {size_ <= kRoomBytes ? reinterpret_cast<const char*>(room_) : static_cast<const char*>(heap_), size_};
    }
    void append(const FormatParam& p) const {
        if (capacity_ == 0 && size_ == kInline) grow(2 * kInline);
        else if (capacity_ != 0 && size_ == capacity_) grow(2 * capacity_);
        ::new (static_cast<void*>(params() + size_)) FormatParam(p);
        ++size_;
    }
    // Moves the parameters to the heap with room for `n`.
    void grow(std::size_t n) const;
    // Frees the heap part, whatever it holds.
    void release() const {
        if (heap_ != nullptr) ::operator delete(heap_);
    }
    void copy_from(const FormatParamList& o);
    void take(FormatParamList& o) {
        std::memcpy(room_, o.room_, sizeof(room_));
        heap_ = o.heap_;
        size_ = o.size_;
        capacity_ = o.capacity_;
        state_.store(o.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        o.heap_ = nullptr;
        o.size_ = o.capacity_ = 0;
        o.state_.store(kRead, std::memory_order_relaxed);
    }

    alignas(FormatParam) mutable unsigned char room_[kRoomBytes];
    // The parameters once they outgrow the room (`capacity_` of them), or a
    // text longer than the room.
    mutable void* heap_ = nullptr;
    mutable std::uint32_t size_ = 0;      // parameters, or bytes of the text
    mutable std::uint32_t capacity_ = 0;  // of the parameters on the heap
    mutable std::atomic<std::uint8_t> state_{kRead};
};

// Whether the text after an a=fmtp line's payload type and its space is in
// one of the forms a browser writes, read as the grammar reads them:
// key=value pairs joined by ";" (spaces around a pair, no other blank), or
// numbers joined by "/", or "0-" and a number.
[[nodiscard]] bool reads_as_format_params(std::string_view text);

// One key and value of an a=fmtp line. Keys compare exactly; a key the stack
// does not know, or a value that does not read, gives `Unknown` and a trace
// line. Never fails.
[[nodiscard]] FormatParam read_format_param(std::string_view key, std::string_view value);

// The pairs of one a=fmtp line, in line order, as parameters. Without a
// "level-id" or "tier-flag" key: one parameter per pair in line order.
// Otherwise the pairs are gathered by key (a later value wins), an H.265 or
// else H.266 triple heads the list when "profile-id", "tier-flag" and
// "level-id" make one, and the other keys follow in first-seen order.
[[nodiscard]] std::vector<FormatParam> parse_format_params(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// The same, into a line's list.
void parse_format_params(std::span<const std::pair<std::string_view, std::string_view>> pairs,
                         FormatParamList& out);

// The same, without the trace lines of unknown keys.
[[nodiscard]] std::vector<FormatParam> parse_format_params_quiet(
    std::span<const std::pair<std::string_view, std::string_view>> pairs);

// The H.266 profile index, tier and level, when profile-id is one of 1, 17,
// 33, ... 113, the tier flag 0 or 1 and level-id an H.266 level id.
[[nodiscard]] std::optional<fmtp::H266ProfileTierLevel> codec_level_code(std::uint8_t profile_id,
                                                                        std::uint8_t tier_flag,
                                                                        std::uint8_t level_id);

// The written form of one parameter ("minptime=10", "0-15", "111/111", and
// nothing for `Unknown`).
[[nodiscard]] std::string write_format_param(const FormatParam& param);

}  // namespace pelago::sdp

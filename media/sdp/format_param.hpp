#pragma once
// The parameters of an a=fmtp line: the vocabulary, reading one key and
// value, reading a whole line's pairs (with the H.265 and H.266 profile, tier
// and level triples), and the written form of each parameter.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// fmtp lines name payload types the answer never takes. That first read may
// come from several threads reading one shared record at once; one of them
// reads the text, the others wait for it.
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

    // Makes the list the parameters of the text after an a=fmtp line's
    // payload type and its space, read on first use. `text` is one
    // `reads_as_format_params` takes.
    void assign_text(std::string_view text) {
        clear();
        text_.assign(text);
        state_.store(kText, std::memory_order_relaxed);
    }

    void push_back(const FormatParam& p) {
        settle();
        append(p);
    }
    void reserve(std::size_t n) {
        settle();
        if (n > kInline) spill_.reserve(n);
    }
    void clear() {
        size_ = 0;
        spill_.clear();
        text_.clear();
        state_.store(kRead, std::memory_order_relaxed);
    }

    [[nodiscard]] std::size_t size() const { return read().size_; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] const FormatParam* data() const {
        read();
        return size_ > kInline ? spill_.data() : inline_.data();
    }
    [[nodiscard]] FormatParam* data() {
        settle();
        return size_ > kInline ? spill_.data() : inline_.data();
    }
    [[nodiscard]] const FormatParam* begin() const { return data(); }
    [[nodiscard]] const FormatParam* end() const { return data() + size_; }
    [[nodiscard]] FormatParam* begin() { return data(); }
    [[nodiscard]] FormatParam* end() { return data() + size_; }
    [[nodiscard]] const FormatParam& operator[](std::size_t i) const { return data()[i]; }
    operator std::span<const FormatParam>() const { return {data(), size_}; }  // NOLINT(google-explicit-constructor)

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

private:
    static constexpr std::size_t kInline = 4;
    // Where the list stands: read (or built), text only, text being read.
    static constexpr std::uint8_t kRead = 0, kText = 1, kReading = 2;

    const FormatParamList& read() const {
        if (state_.load(std::memory_order_acquire) != kRead) read_text();
        return *this;
    }
    void read_text() const;
    // Read, and the text dropped: for a change to the list.
    void settle() {
        read();
        if (!text_.empty()) text_ = {};
    }
    void append(const FormatParam& p) const {
        if (size_ < kInline) {
            inline_[size_++] = p;
            return;
        }
        if (size_ == kInline) spill_.assign(inline_.begin(), inline_.end());
        spill_.push_back(p);
        ++size_;
    }
    void copy_from(const FormatParamList& o) {
        // A list another thread is reading keeps its text as it was.
        if (o.state_.load(std::memory_order_acquire) == kRead) {
            const FormatParam* at = o.size_ > kInline ? o.spill_.data() : o.inline_.data();
            for (std::size_t i = 0; i < o.size_; ++i) append(at[i]);
        } else {
            text_ = o.text_;
            state_.store(kText, std::memory_order_relaxed);
        }
    }
    void take(FormatParamList& o) {
        inline_ = o.inline_;
        size_ = o.size_;
        spill_ = std::move(o.spill_);
        text_ = std::move(o.text_);
        state_.store(o.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        o.clear();
    }

    mutable std::array<FormatParam, kInline> inline_{};
    mutable std::uint32_t size_ = 0;
    mutable std::atomic<std::uint8_t> state_{kRead};
    mutable std::vector<FormatParam> spill_;  // the whole list, once longer than `inline_`
    std::string text_;                        // while not read yet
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

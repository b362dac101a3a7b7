#pragma once
// A text field of a session description's attribute.
//
// A text read from an offer stands in the copy of the offer's section that
// its attribute list keeps (`AttributeList`): reading it costs nothing, and
// the list frees it whole. Any other text owns its bytes. Copying a text
// gives one that owns its bytes, so that a copy taken out of a list never
// points into it; only the list itself moves its own texts about, and a
// list copied whole, room and all, has the texts its records borrow stand
// in the copy of the room (`RoomCopy`). Texts compare by their bytes,
// whoever holds them.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelago::sdp {

class Text {
public:
    constexpr Text() noexcept = default;
    Text(std::string_view s) { assign(s); }             // NOLINT(google-explicit-constructor)
    Text(const char* s) : Text(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
    Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
    Text(const Text& o) {
        if (!o.owned_ && o.size_ != 0 && room_copy_ != nullptr && room_copy_->holds(o)) {
            data_ = room_copy_->to + (o.data_ - room_copy_->from);
            size_ = o.size_;
        } else {
            assign(o.view());
        }
    }
    // A text that owns its bytes gives them up; a borrowed one stays
    // borrowed (see above).
    Text(Text&& o) noexcept : data_(o.data_), size_(o.size_), owned_(o.owned_) {
        o.data_ = nullptr;
        o.size_ = 0;
        o.owned_ = false;
    }
    Text& operator=(const Text& o) {
        if (this != &o) {
            Text copy(o);
            swap(copy);
        }
        return *this;
    }
    Text& operator=(Text&& o) noexcept {
        if (this != &o) {
            Text taken(std::move(o));
            swap(taken);
        }
        return *this;
    }
    Text& operator=(std::string_view s) {
        Text copy(s);
        swap(copy);
        return *this;
    }
    Text& operator=(const char* s) { return *this = std::string_view(s); }
    Text& operator=(const std::string& s) { return *this = std::string_view(s); }
    ~Text() { release(); }

    // While one lives, on this thread, the texts borrowed from the `bytes`
    // bytes at `from` that are copied are borrowed from the same place of
    // `to` instead: for an attribute list copying its room.
    class RoomCopy {
    public:
        RoomCopy(const char* from, std::size_t bytes, const char* to) noexcept
            : from(from), end(from + bytes), to(to), outer_(room_copy_) {
            room_copy_ = this;
        }
        RoomCopy(const RoomCopy&) = delete;
        RoomCopy& operator=(const RoomCopy&) = delete;
        ~RoomCopy() { room_copy_ = outer_; }

        [[nodiscard]] bool holds(const Text& t) const noexcept {
            return !std::less<const char*>{}(t.data_, from) && !std::less<const char*>{}(end, t.data_ + t.size_);
        }

        const char* const from;
        const char* const end;
        const char* const to;

    private:
        const RoomCopy* const outer_;
    };

    // A text standing in storage its holder keeps for as long as the text:
    // for the attribute lists' readers only.
    [[nodiscard]] static Text borrowed(std::string_view s) noexcept {
        Text t;
        t.data_ = s.data();
        t.size_ = static_cast<std::uint32_t>(s.size());
        return t;
    }

    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
    [[nodiscard]] std::string str() const { return std::string(view()); }
    [[nodiscard]] const char* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const char* begin() const noexcept { return data_; }
    [[nodiscard]] const char* end() const noexcept { return data_ + size_; }
    [[nodiscard]] bool owns_bytes() const noexcept { return owned_; }

    friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
    friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }

    void swap(Text& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(owned_, o.owned_);
    }

private:
    void assign(std::string_view s);
    void release() noexcept {
        if (owned_) delete[] data_;
    }

    const char* data_ = nullptr;
    std::uint32_t size_ = 0;
    bool owned_ = false;

    static inline thread_local const RoomCopy* room_copy_ = nullptr;
};

inline std::string operator+(const Text& a, std::string_view b) { return a.str().append(b); }
inline std::string operator+(std::string a, const Text& b) { return a.append(b.view()); }

}  // namespace pelago::sdp

template <>
struct fmt::formatter<pelago::sdp::Text> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const pelago::sdp::Text& t, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.view(), ctx);
    }
};

#pragma once
// The failure record of the SDP grammar: a position and an ordered list of
// items, none twice. Built only while the grammar runs with error tracking
// (see core.hpp).
//
// The tracked run builds and drops a record for nearly every alternative it
// tries, so a record must cost no allocation: an item's text is a view (of
// the grammar's own literals, or of text the run keeps, `Ctx::keep`), and the
// first few items stand in the record itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pelago::sdp::pc {

struct ErrorItem {
    enum class Kind : std::uint8_t { Unexpected, Expected, Message };
    enum class Content : std::uint8_t { Char, Text };

    Kind kind = Kind::Message;
    Content content = Content::Text;
    char32_t ch = 0;
    std::string_view text;  // outlives the record: see the header comment

    [[nodiscard]] static ErrorItem unexpected_char(char32_t c) { return {Kind::Unexpected, Content::Char, c, {}}; }
    [[nodiscard]] static ErrorItem unexpected_text(std::string_view t) { return {Kind::Unexpected, Content::Text, 0, t}; }
    [[nodiscard]] static ErrorItem expected_char(char32_t c) { return {Kind::Expected, Content::Char, c, {}}; }
    [[nodiscard]] static ErrorItem expected_text(std::string_view t) { return {Kind::Expected, Content::Text, 0, t}; }
    [[nodiscard]] static ErrorItem message(std::string_view t) { return {Kind::Message, Content::Text, 0, t}; }

    friend bool operator==(const ErrorItem&, const ErrorItem&) = default;
};

// The items of a record: up to `kInPlace` in place, all of them on the heap
// once more come (a choice's merged alternatives, at nearly every attribute
// line of a tracked run). Room on the heap is handed back to a small pool of
// the thread when the list is cleared or dropped, and the next list that
// needs room takes it from there. A moved-from list is empty.
class ErrorItems {
public:
    static constexpr std::size_t kInPlace = 4;

    ErrorItems() = default;
    ErrorItems(std::initializer_list<ErrorItem> items) {
        for (const auto& item : items) push_back(item);
    }
    ~ErrorItems() { give_back_room(); }
    ErrorItems(const ErrorItems& other) { *this = other; }
    ErrorItems& operator=(const ErrorItems& other);
    ErrorItems(ErrorItems&& other) noexcept
        : in_place_(other.in_place_), heap_(std::move(other.heap_)), size_(other.size_), on_heap_(other.on_heap_) {
        other.reset();
    }
    ErrorItems& operator=(ErrorItems&& other) noexcept {
        if (this != &other) {
            give_back_room();
            in_place_ = other.in_place_;
            heap_ = std::move(other.heap_);
            size_ = other.size_;
            on_heap_ = other.on_heap_;
            other.reset();
        }
        return *this;
    }

    void push_back(const ErrorItem& item);
    // Drops every item for which `drop` holds, keeping the order of the rest.
    template <class Pred>
    void erase_if(Pred drop) {
        ErrorItem* out = data();
        for (ErrorItem* p = data(); p != data() + size_; ++p)
            if (!drop(*p)) *out++ = *p;
        size_ = static_cast<std::size_t>(out - data());
        if (on_heap_) heap_.resize(size_);
    }
    void clear() { reset(); }

    [[nodiscard]] const ErrorItem* begin() const { return data(); }
    [[nodiscard]] const ErrorItem* end() const { return data() + size_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }

private:
    [[nodiscard]] ErrorItem* data() { return on_heap_ ? heap_.data() : in_place_.data(); }
    [[nodiscard]] const ErrorItem* data() const { return on_heap_ ? heap_.data() : in_place_.data(); }
    void reset() {
        give_back_room();
        size_ = 0;
        on_heap_ = false;
    }
    [[nodiscard]] static std::vector<ErrorItem> take_room();
    void give_back_room() noexcept;

    std::array<ErrorItem, kInPlace> in_place_{};
    std::vector<ErrorItem> heap_;
    std::size_t size_ = 0;
    bool on_heap_ = false;
};

struct ParseError {
    std::size_t position = 0;  // byte offset into the text
    ErrorItems items;

    // Adds the item unless an equal one is there.
    void add(const ErrorItem& item);
    // Keeps the error further into the text; at the same position appends
    // the other's items, skipping those already present.
    void merge(ParseError&& other);
    // Replaces every expected item with `label`.
    void set_expected(std::string_view label);
    // Back to an empty record at offset 0, keeping no room.
    void clear() {
        position = 0;
        items.clear();
    }

    [[nodiscard]] bool empty() const { return items.empty(); }
};

// "Parse error at PointerOffset(0x..)" and the items: unexpected ones, the
// expected ones on one line ("Expected a, b or c"), then the messages; every
// line ends with a line feed.
[[nodiscard]] std::string render(const ParseError& error);

}  // namespace pelago::sdp::pc

/*
 * Builds, merges and prints failure records, and manages the heap room behind their item lists. A
 * list fills its in-place array first; the item that no longer fits moves the whole list into a
 * vector taken from a thread-local pool. Clearing, overwriting or dropping the list returns that
 * vector with its capacity, so later lists on the thread can grow without allocating. Items keep
 * their insertion order through all of this, and rendering relies on it within each kind.
 */
#include "media/sdp/parser/error.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/utf8.hpp"

namespace pelago::sdp::pc {

namespace {

void append_content(std::string& out, const ErrorItem& item) {
    if (item.content == ErrorItem::Content::Char) {
        out += '`';
        halvern::base::append_utf8(out, item.ch);
        out += '`';
    } else {
        out += item.text;
    }
}

// Room for lists past their in-place items, kept for the thread's next ones.
constexpr std::size_t kPooledRooms = 16;

std::vector<std::vector<ErrorItem>>& room_pool() {
    thread_local std::vector<std::vector<ErrorItem>> pool = [] {
        std::vector<std::vector<ErrorItem>> p;
        // Reserved up front so that the push_back in the noexcept give_back_room never has to
        // reallocate.
        p.reserve(kPooledRooms);
        return p;
    }();
    return pool;
}

}  // namespace

std::vector<ErrorItem> ErrorItems::take_room() {
    auto& pool = room_pool();
    if (pool.empty()) {
        // A choice merges one or two items from each of its alternatives.
        std::vector<ErrorItem> room;
        room.reserve(4 * kInPlace);
        return room;
    }
    std::vector<ErrorItem> room = std::move(pool.back());
    pool.pop_back();
    return room;
}

void ErrorItems::give_back_room() noexcept {
    if (heap_.capacity() == 0) return;
    heap_.clear();
    auto& pool = room_pool();
    if (pool.size() < kPooledRooms) pool.push_back(std::move(heap_));
    // When the pool is full this frees the buffer. Either way capacity drops to zero, so a second
    // call does nothing; size_ and on_heap_ are left for the caller to set.
    heap_ = std::vector<ErrorItem>();
}

ErrorItems& ErrorItems::operator=(const ErrorItems& other) {
    if (this == &other) return *this;
    give_back_room();
    in_place_ = other.in_place_;
    size_ = other.size_;
    on_heap_ = other.on_heap_;
    if (on_heap_) {
        heap_ = take_room();
        heap_.assign(other.heap_.begin(), other.heap_.end());
    }
    return *this;
}

void ErrorItems::push_back(const ErrorItem& item) {
    // A list shrunk by erase_if stays on the heap, so size_ alone cannot tell where the next item
    // goes.
    if (!on_heap_ && size_ < kInPlace) {
        in_place_[size_++] = item;
        return;
    }
    if (!on_heap_) {
        heap_ = take_room();
        heap_.assign(in_place_.begin(), in_place_.begin() + static_cast<std::ptrdiff_t>(size_));
        on_heap_ = true;
    }
    heap_.push_back(item);
    ++size_;
}

void ParseError::add(const ErrorItem& item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

void ParseError::merge(ParseError&& other) {
    // The further failure wins outright: merging position 12 into 9 drops the items at 9.
    if (other.position > position) {
        *this = std::move(other);
        return;
    }
    if (other.position < position) return;
    for (const auto& item : other.items) add(item);
    other.clear();
}

void ParseError::set_expected(std::string_view label) {
    items.erase_if([](const ErrorItem& i) { return i.kind == ErrorItem::Kind::Expected; });
    add(ErrorItem::expected_text(label));
}

std::string render(const ParseError& error) {
    std::string out = fmt::format("Parse error at PointerOffset(0x{:x})\n", error.position);
    for (const auto& item : error.items) {
        if (item.kind != ErrorItem::Kind::Unexpected) continue;
        out += "Unexpected ";
        append_content(out, item);
        out += '\n';
    }
    std::size_t expected = std::count_if(error.items.begin(), error.items.end(),
                                         [](const ErrorItem& i) { return i.kind == ErrorItem::Kind::Expected; });
    std::size_t i = 0;
    for (const auto& item : error.items) {
        if (item.kind != ErrorItem::Kind::Expected) continue;
        // With three items, i = 1 gives ", " (2 < 3) and i = 2 gives " or ".
        out += i == 0 ? "Expected " : (i + 1 < expected ? ", " : " or ");
        append_content(out, item);
        ++i;
    }
    if (expected != 0) out += '\n';
    for (const auto& item : error.items) {
        if (item.kind != ErrorItem::Kind::Message) continue;
        out += item.text;
        out += '\n';
    }
    return out;
}

}  // namespace pelago::sdp::pc

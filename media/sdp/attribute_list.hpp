#pragma once
// The attribute lines of one section of a session description, in line
// order.
//
// A list read from an offer keeps a copy of its section's text (its room),
// and the texts of its records stand in it (see `Text`). So that no such
// text outlives the room, the records are read only: a record is changed by
// putting another in its place, and one taken out is a copy whose texts own
// their bytes. A copied list copies the room too, and its records borrow
// from that. Only the fast reader fills records in place (`prepare_to_read`,
// `add_to_fill`, `last_to_fill`).
//
// The fast reader's records and its room share one allocation. While every
// record of a list is one the fast reader filled, the list's end skips the
// records that hold nothing but borrowed texts (`kBorrowsOnly`).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "media/sdp/text.hpp"

namespace pelago::sdp {

// Whether a record of type `T` that the fast reader filled holds nothing to
// free: its texts are borrowed and it has no other storage of its own.
template <class T>
inline constexpr bool kBorrowsOnly = std::is_trivially_destructible_v<T>;

template <class V>
class AttributeList {
public:
    using value_type = V;
    using const_iterator = const V*;
    using iterator = const V*;
    using size_type = std::size_t;

    AttributeList() noexcept = default;
    AttributeList(std::initializer_list<V> items) { append_copies(items.begin(), items.end()); }
    explicit AttributeList(std::vector<V> items) { append_moved(items); }
    AttributeList(const AttributeList& o) {
        if (o.room_ == nullptr) {
            append_copies(o.begin(), o.end());
            return;
        }
        // The room copied whole, the records' borrowed texts stand in the
        // copy; the records that were the reader's still need no visit.
        char* const room = prepare_to_read(o.size_, o.room_bytes_);
        std::memcpy(room, o.room_, o.room_bytes_);
        const Text::RoomCopy moved_to(o.room_, o.room_bytes_, room);
        for (const V& v : o) add(v);
        reader_filled_ = o.reader_filled_;
    }
    AttributeList(AttributeList&& o) noexcept { swap(o); }
    AttributeList& operator=(const AttributeList& o) {
        if (this != &o) {
            AttributeList copy(o);
            swap(copy);
        }
        return *this;
    }
    AttributeList& operator=(AttributeList&& o) noexcept {
        if (this != &o) {
            AttributeList taken(std::move(o));
            swap(taken);
        }
        return *this;
    }
    AttributeList& operator=(std::initializer_list<V> items) {
        AttributeList fresh(items);
        swap(fresh);
        return *this;
    }
    AttributeList& operator=(std::vector<V> items) {
        AttributeList fresh(std::move(items));
        swap(fresh);
        return *this;
    }
    ~AttributeList() { release(); }

    // ---- reading
    [[nodiscard]] const_iterator begin() const noexcept { return items_; }
    [[nodiscard]] const_iterator end() const noexcept { return items_ + size_; }
    [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
    [[nodiscard]] const_iterator cend() const noexcept { return end(); }
    [[nodiscard]] size_type size() const noexcept { return size_; }
    [[nodiscard]] size_type capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const V& operator[](size_type i) const { return items_[i]; }
    [[nodiscard]] const V& front() const { return items_[0]; }
    [[nodiscard]] const V& back() const { return items_[size_ - 1]; }
    [[nodiscard]] const V* data() const noexcept { return items_; }

    // ---- changing
    void push_back(const V& v) { emplace_back(v); }
    void push_back(V&& v) { emplace_back(std::move(v)); }
    template <class... A>
    const V& emplace_back(A&&... a) {
        reader_filled_ = false;
        return add(std::forward<A>(a)...);
    }
    const_iterator insert(const_iterator at, V v) {
        const auto i = index_of(at);
        emplace_back(std::move(v));
        std::rotate(items_ + i, items_ + size_ - 1, items_ + size_);
        return items_ + i;
    }
    template <class It>
    const_iterator insert(const_iterator at, It first, It last) {
        const auto i = index_of(at);
        const size_type before = size_;
        for (; first != last; ++first) emplace_back(*first);
        std::rotate(items_ + i, items_ + before, items_ + size_);
        return items_ + i;
    }
    const_iterator erase(const_iterator at) { return erase(at, at + 1); }
    const_iterator erase(const_iterator first, const_iterator last) {
        const auto i = index_of(first), j = index_of(last);
        std::move(items_ + j, items_ + size_, items_ + i);
        shrink_to(size_ - (j - i));
        return items_ + i;
    }
    // Puts `v` in the place of the record at `at`.
    void replace(const_iterator at, V v) {
        reader_filled_ = false;
        items_[index_of(at)] = std::move(v);
    }
    void pop_back() { shrink_to(size_ - 1); }
    void clear() {
        AttributeList none;
        swap(none);
    }
    void reserve(size_type n) {
        if (n > capacity_) relocate(n);
    }
    void shrink_to_fit() {
        if (capacity_ > size_ && items_block_ != nullptr) relocate(size_);
    }

    // Removes every record `pred` holds for, keeping the others' order.
    template <class Pred>
    friend size_type erase_if(AttributeList& list, Pred pred) {
        V* const kept = std::remove_if(list.items_, list.items_ + list.size_, pred);
        const auto removed = static_cast<size_type>(list.items_ + list.size_ - kept);
        list.shrink_to(list.size_ - removed);
        return removed;
    }

    friend bool operator==(const AttributeList& a, const AttributeList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

    void swap(AttributeList& o) noexcept {
        std::swap(items_, o.items_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
        std::swap(items_block_, o.items_block_);
        std::swap(room_block_, o.room_block_);
        std::swap(room_, o.room_);
        std::swap(room_bytes_, o.room_bytes_);
        std::swap(reader_filled_, o.reader_filled_);
    }

    // ---- for the fast reader
    // Makes the list, emptied, ready for `records` records filled in place
    // and a room of `room_bytes` bytes, in one allocation; returns the room,
    // for the reader to write its section into and read it from there.
    char* prepare_to_read(size_type records, size_type room_bytes) {
        clear();
        const size_type record_bytes = records * sizeof(V);
        auto* block = static_cast<std::byte*>(::operator new(record_bytes + room_bytes));
        room_block_ = block;
        items_ = reinterpret_cast<V*>(block);
        capacity_ = records;
        reader_filled_ = true;
        room_ = reinterpret_cast<char*>(block + record_bytes);
        room_bytes_ = room_bytes;
        return room_;
    }
    // A new last record to fill.
    template <class... A>
    V& add_to_fill(A&&... a) {
        return add(std::forward<A>(a)...);
    }
    // The last record, for the grammar to fill: its texts are its own.
    V& last_to_fill() {
        reader_filled_ = false;
        return items_[size_ - 1];
    }

private:
    [[nodiscard]] size_type index_of(const_iterator at) const { return static_cast<size_type>(at - items_); }

    template <class... A>
    V& add(A&&... a) {
        if (size_ == capacity_) [[unlikely]]
            grow_for(std::forward<A>(a)...);
        else
            ::new (static_cast<void*>(items_ + size_)) V(std::forward<A>(a)...);
        return items_[size_++];
    }
    // Room for one more, the new record built before the old ones move (it
    // may be made from one of them).
    template <class... A>
    [[gnu::noinline]] void grow_for(A&&... a) {
        const size_type n = std::max<size_type>(4, capacity_ * 2);
        V* bigger = static_cast<V*>(::operator new(n * sizeof(V)));
        try {
            ::new (static_cast<void*>(bigger + size_)) V(std::forward<A>(a)...);
        } catch (...) {
            ::operator delete(bigger);
            throw;
        }
        move_into(bigger, n);
    }
    void relocate(size_type n) { move_into(static_cast<V*>(::operator new(n * sizeof(V))), n); }
    // The records moved to `bigger` (room for `n`), which the list then owns.
    void move_into(V* bigger, size_type n) noexcept {
        static_assert(std::is_nothrow_move_constructible_v<V>);
        for (size_type i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(bigger + i)) V(std::move(items_[i]));
            std::destroy_at(items_ + i);
        }
        if (items_block_ != nullptr) ::operator delete(items_block_);
        items_ = bigger;
        items_block_ = bigger;
        capacity_ = n;
    }
    void shrink_to(size_type n) noexcept {
        for (size_type i = n; i < size_; ++i) destroy(items_[i]);
        size_ = n;
    }
    template <class It>
    void append_copies(It first, It last) {
        reserve(static_cast<size_type>(std::distance(first, last)));
        for (; first != last; ++first) add(*first);
    }
    void append_moved(std::vector<V>& items) {
        reserve(items.size());
        for (V& v : items) add(std::move(v));
    }
    void destroy(V& v) noexcept {
        if (!reader_filled_ || !borrows_only(v.index())) std::destroy_at(&v);
    }
    void release() noexcept {
        shrink_to(0);
        if (items_block_ != nullptr) ::operator delete(items_block_);
        if (room_block_ != nullptr) ::operator delete(room_block_);
    }

    // Whether alternative `i` of `V` is `kBorrowsOnly`.
    static bool borrows_only(std::size_t i) noexcept {
        static constexpr auto kTable = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<bool, sizeof...(I)>{kBorrowsOnly<std::variant_alternative_t<I, V>>...};
        }(std::make_index_sequence<std::variant_size_v<V>>{});
        return i < kTable.size() && kTable[i];
    }

    V* items_ = nullptr;
    size_type size_ = 0;
    size_type capacity_ = 0;
    void* items_block_ = nullptr;  // the records, once they left the room's block
    void* room_block_ = nullptr;   // the room, after the reader's records
    char* room_ = nullptr;
    size_type room_bytes_ = 0;
    bool reader_filled_ = false;   // every record was filled by the fast reader
};

}  // namespace pelago::sdp

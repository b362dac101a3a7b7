#pragma once
// The attribute lines of one section of a session description, in line
// order.
//
// A list read from an offer keeps a copy of its section's text (its room),
// and the texts of its records stand in it (see `Text`). So that no such
// text outlives the room, the records are read only: a record is changed by
// putting another in its place, and one taken out is a copy whose texts own
// their bytes. A copied list holds such copies and no room. Only the fast
// reader fills records in place (`add_to_fill`, `last_to_fill`).

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace pelago::sdp {

template <class V>
class AttributeList {
public:
    using value_type = V;
    using const_iterator = typename std::vector<V>::const_iterator;
    using iterator = const_iterator;
    using size_type = std::size_t;

    AttributeList() = default;
    AttributeList(std::initializer_list<V> items) : items_(items) {}
    explicit AttributeList(std::vector<V> items) : items_(std::move(items)) {}
    AttributeList(const AttributeList& o) : items_(o.items_) {}
    AttributeList& operator=(const AttributeList& o) {
        if (this != &o) {
            items_ = o.items_;
            room_.reset();
        }
        return *this;
    }
    AttributeList(AttributeList&&) noexcept = default;
    AttributeList& operator=(AttributeList&&) noexcept = default;
    AttributeList& operator=(std::initializer_list<V> items) {
        items_.assign(items);
        room_.reset();
        return *this;
    }
    AttributeList& operator=(std::vector<V> items) {
        items_ = std::move(items);
        room_.reset();
        return *this;
    }

    // ---- reading
    [[nodiscard]] const_iterator begin() const { return items_.begin(); }
    [[nodiscard]] const_iterator end() const { return items_.end(); }
    [[nodiscard]] const_iterator cbegin() const { return items_.cbegin(); }
    [[nodiscard]] const_iterator cend() const { return items_.cend(); }
    [[nodiscard]] size_type size() const { return items_.size(); }
    [[nodiscard]] size_type capacity() const { return items_.capacity(); }
    [[nodiscard]] bool empty() const { return items_.empty(); }
    [[nodiscard]] const V& operator[](size_type i) const { return items_[i]; }
    [[nodiscard]] const V& front() const { return items_.front(); }
    [[nodiscard]] const V& back() const { return items_.back(); }

    // ---- changing
    void push_back(const V& v) { items_.push_back(v); }
    void push_back(V&& v) { items_.push_back(std::move(v)); }
    template <class... A>
    const V& emplace_back(A&&... a) {
        return items_.emplace_back(std::forward<A>(a)...);
    }
    const_iterator insert(const_iterator at, V v) { return items_.insert(at, std::move(v)); }
    template <class It>
    const_iterator insert(const_iterator at, It first, It last) {
        return items_.insert(at, first, last);
    }
    const_iterator erase(const_iterator at) { return items_.erase(at); }
    const_iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
    // Puts `v` in the place of the record at `at`.
    void replace(const_iterator at, V v) { items_[static_cast<size_type>(at - items_.cbegin())] = std::move(v); }
    void pop_back() { items_.pop_back(); }
    void clear() {
        items_.clear();
        room_.reset();
    }
    void reserve(size_type n) { items_.reserve(n); }
    void shrink_to_fit() { items_.shrink_to_fit(); }

    // Removes every record `pred` holds for, keeping the others' order.
    template <class Pred>
    friend size_type erase_if(AttributeList& list, Pred pred) {
        return std::erase_if(list.items_, pred);
    }

    friend bool operator==(const AttributeList& a, const AttributeList& b) { return a.items_ == b.items_; }

    // ---- for the fast reader
    // Room for `bytes` bytes of text, the list's until it is cleared or
    // assigned; the reader writes its section there and reads from it.
    char* make_room(size_type bytes) {
        room_ = std::make_unique_for_overwrite<char[]>(bytes);
        return room_.get();
    }
    // A new last record, or the last one, to fill.
    template <class... A>
    V& add_to_fill(A&&... a) {
        return items_.emplace_back(std::forward<A>(a)...);
    }
    V& last_to_fill() { return items_.back(); }
    [[nodiscard]] const V* data() const { return items_.data(); }

private:
    std::vector<V> items_;
    std::unique_ptr<char[]> room_;
};

}  // namespace pelago::sdp

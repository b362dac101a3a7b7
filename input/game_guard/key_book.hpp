#pragma once
// A small map from key codes to a value, kept sorted in one vector: the
// guard's and the key log's books hold at most 64 keys, looked up on every
// key event, so no node is allocated per key.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::input {

template <class V>
class KeyBook {
public:
    using Entry = std::pair<std::string, V>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    KeyBook() { entries_.reserve(64); }

    [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const { return entries_.end(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

    [[nodiscard]] const_iterator find(std::string_view code) const {
        auto it = lower(code);
        return it != entries_.end() && it->first == code ? it : entries_.end();
    }
    [[nodiscard]] bool contains(std::string_view code) const { return find(code) != end(); }
    void erase(const_iterator it) { entries_.erase(it); }
    bool erase(std::string_view code) {
        auto it = find(code);
        if (it == end()) return false;
        entries_.erase(it);
        return true;
    }
    // Adds the code, or sets its value when it is there.
    void insert_or_assign(std::string_view code, V value) {
        auto it = lower(code);
        if (it != entries_.end() && it->first == code) {
            entries_[static_cast<std::size_t>(it - entries_.begin())].second = std::move(value);
            return;
        }
        entries_.insert(it, Entry{std::string(code), std::move(value)});
    }

private:
    [[nodiscard]] const_iterator lower(std::string_view code) const {
        return std::lower_bound(entries_.begin(), entries_.end(), code,
                                [](const Entry& e, std::string_view c) { return std::string_view(e.first) < c; });
    }
    std::vector<Entry> entries_;
};

}  // namespace halvern::input

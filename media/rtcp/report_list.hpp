#pragma once
// `ReportList`: up to 31 entries of one type held in place, the most the
// 5-bit count of an RTCP header can carry. Its length is the number of
// leading occupied slots. Packets are built and read without allocating per
// entry; a producer with more entries makes several packets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "media/common/fault.hpp"

namespace pelago::rtcp {

template <class T>
class ReportList {
public:
    static constexpr std::size_t kCapacity = 31;

    ReportList() = default;
    ReportList(std::initializer_list<T> entries) {
        for (const auto& e : entries) push(e);
    }

    [[nodiscard]] std::size_t size() const { return len_; }
    [[nodiscard]] bool empty() const { return len_ == 0; }
    [[nodiscard]] bool is_full() const { return len_ == kCapacity; }

    // Adding to a full list is a fault of the caller.
    void push(T entry) {
        if (is_full()) detail::fault("ReportList is full (31 entries)");
        slots_[len_++] = std::move(entry);
    }
    // Drops the first `n` entries; the others close up at the front.
    void remove_front(std::size_t n) {
        if (n > len_) n = len_;
        for (std::size_t i = n; i < len_; ++i) slots_[i - n] = std::move(slots_[i]);
        for (std::size_t i = len_ - n; i < len_; ++i) slots_[i] = T{};
        len_ = static_cast<std::uint8_t>(len_ - n);
    }
    void clear() { remove_front(len_); }

    [[nodiscard]] T& operator[](std::size_t i) { return slots_[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const { return slots_[i]; }
    [[nodiscard]] T* begin() { return slots_.data(); }
    [[nodiscard]] T* end() { return slots_.data() + len_; }
    [[nodiscard]] const T* begin() const { return slots_.data(); }
    [[nodiscard]] const T* end() const { return slots_.data() + len_; }

    friend bool operator==(const ReportList& a, const ReportList& b) {
        if (a.len_ != b.len_) return false;
        for (std::size_t i = 0; i < a.len_; ++i) {
            if (!(a.slots_[i] == b.slots_[i])) return false;
        }
        return true;
    }

private:
    std::array<T, kCapacity> slots_{};
    std::uint8_t len_ = 0;
};

template <class T>
[[nodiscard]] std::size_t report_list_len(const ReportList<T>& list) {
    return list.size();
}

}  // namespace pelago::rtcp

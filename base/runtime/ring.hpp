#pragma once
// A first-in, first-out queue in one block that grows by doubling and never
// shrinks: unlike std::deque, which takes and frees a block as items pass
// through, a queue that fills and drains at a steady pace stops allocating
// once it has grown to its working size.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace halvern::base::rt::detail {

template <class T>
class Ring {
public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
        clear();
        if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    }

    void swap(Ring& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::size_t size() const { return size_; }
    // The i-th item from the front.
    [[nodiscard]] T& operator[](std::size_t i) { return *slot(i); }
    [[nodiscard]] T& front() { return *slot(0); }

    void push_back(T&& v) {
        if (size_ == capacity_) grow();
        ::new (static_cast<void*>(slot(size_))) T(std::move(v));
        ++size_;
    }
    void push_back(const T& v) { push_back(T(v)); }

    void pop_front() {
        std::destroy_at(slot(0));
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }

    // Removes the i-th item; those behind it move up.
    void erase(std::size_t i) {
        for (std::size_t k = i; k + 1 < size_; ++k) *slot(k) = std::move(*slot(k + 1));
        std::destroy_at(slot(size_ - 1));
        --size_;
    }

    void clear() {
        while (size_ != 0) pop_front();
    }

private:
    T* slot(std::size_t i) { return slots_ + ((head_ + i) & (capacity_ - 1)); }

    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;  // a power of two
        T* slots = std::allocator<T>().allocate(capacity);
        std::size_t moved = 0;
        try {
            for (; moved < size_; ++moved) ::new (static_cast<void*>(slots + moved)) T(std::move_if_noexcept(*slot(moved)));
        } catch (...) {
            std::destroy(slots, slots + moved);
            std::allocator<T>().deallocate(slots, capacity);
            throw;
        }
        const std::size_t size = size_;
        clear();
        if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
        slots_ = slots;
        capacity_ = capacity;
        head_ = 0;
        size_ = size;
    }

    T* slots_ = nullptr;
    std::size_t capacity_ = 0;  // zero or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace halvern::base::rt::detail

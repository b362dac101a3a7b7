#pragma once
// A value on the heap with value semantics (copying copies the value), for
// packet parts too large to hold in place. Never empty, except after being
// moved from.

#include <memory>

namespace pelago::rtcp {

template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
    Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) p_ = std::make_unique<T>(*other.p_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    [[nodiscard]] T& operator*() { return *p_; }
    [[nodiscard]] const T& operator*() const { return *p_; }
    [[nodiscard]] T* operator->() { return p_.get(); }
    [[nodiscard]] const T* operator->() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

}  // namespace pelago::rtcp

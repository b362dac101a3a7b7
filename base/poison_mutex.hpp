#pragma once
// A mutex around a value that marks itself poisoned when a holder leaves it
// by an exception, so that the next holder knows the value may be half
// changed. The lock is still granted: the holder decides whether to recover.
//
//   base::PoisonMutex<Gate> gate;
//   auto held = gate.lock();
//   if (held.poisoned()) { ...; held.clear_poison(); }
//   held->closed = true;

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace halvern::base {

template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), unwinding_(other.unwinding_), poisoned_(other.poisoned_) {}
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }

        // Whether a former holder left by an exception (as it was when this
        // holder took the lock).
        [[nodiscard]] bool poisoned() const { return poisoned_; }
        // The value is sound again.
        void clear_poison() {
            owner_->poisoned_ = false;
            poisoned_ = false;
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& owner)
            : owner_(&owner), unwinding_(std::uncaught_exceptions()), poisoned_(owner.poisoned_) {}

        PoisonMutex* owner_;
        int unwinding_;
        bool poisoned_;
    };

    template <class... A>
    explicit PoisonMutex(A&&... a) : value_(std::forward<A>(a)...) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    [[nodiscard]] Guard lock() {
        mutex_.lock();
        return Guard(*this);
    }

    // The lock when it is free now; none while another holds it.
    [[nodiscard]] std::optional<Guard> try_lock() {
        if (!mutex_.try_lock()) return std::nullopt;
        return std::optional<Guard>(Guard(*this));
    }

    [[nodiscard]] bool is_poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    T value_;
    bool poisoned_ = false;
};

}  // namespace halvern::base

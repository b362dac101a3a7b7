#pragma once
// A slot written once and read without a lock afterwards, for process-wide
// homes of objects made at start (the claimed run state, the installed
// agent-event queue, the secure-desktop watch). Tests make slots of their own.

#include <atomic>
#include <memory>

namespace halvern::base {

template <class T>
class SetOnce {
public:
    SetOnce() = default;
    SetOnce(const SetOnce&) = delete;
    SetOnce& operator=(const SetOnce&) = delete;
    ~SetOnce() { delete slot_.load(std::memory_order_acquire); }

    // Puts `value` in an empty slot; false (and `value` dropped) when it
    // holds one already.
    bool set(std::shared_ptr<T> value) {
        auto* fresh = new std::shared_ptr<T>(std::move(value));
        std::shared_ptr<T>* expected = nullptr;
        if (slot_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
        delete fresh;
        return false;
    }

    // What the slot holds, or null.
    [[nodiscard]] T* get() const {
        auto* p = slot_.load(std::memory_order_acquire);
        return p ? p->get() : nullptr;
    }
    [[nodiscard]] std::shared_ptr<T> shared() const {
        auto* p = slot_.load(std::memory_order_acquire);
        return p ? *p : nullptr;
    }

private:
    std::atomic<std::shared_ptr<T>*> slot_{nullptr};
};

}  // namespace halvern::base

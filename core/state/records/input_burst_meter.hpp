#pragma once
// How a viewer's input events bunch up in time during one session: the
// largest number of events within 50 ms, and the longest pause between two
// events that is shorter than 2 s (longer ones are idle time). One meter per
// session, owned by its input-event task; no lock.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/time.hpp"

namespace halvern::core::records {

class InputBurstMeter {
public:
    // Once per input event, in the order taken (times never go backwards).
    void record_input_arrival(base::Instant now);

    struct Window {
        std::uint32_t burst_50ms = 0;
        std::uint64_t gap_max_ms = 0;
    };
    // The window's results; resets them, keeping the time of the last event
    // (the next window's first gap is measured from it).
    Window take_burst_window();

private:
    // The times younger than 50 ms at the latest record, oldest first: a
    // ring that only grows, so a steady stream allocates nothing.
    class Ring {
    public:
        [[nodiscard]] bool empty() const { return count_ == 0; }
        [[nodiscard]] std::size_t size() const { return count_; }
        [[nodiscard]] base::Instant front() const { return buf_[head_]; }
        void pop_front() {
            head_ = head_ + 1 == buf_.size() ? 0 : head_ + 1;
            --count_;
        }
        void push_back(base::Instant t);
        void clear() { head_ = count_ = 0; }

    private:
        std::vector<base::Instant> buf_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    Ring ring_;
    base::Duration longest_gap_{};
    std::optional<base::Instant> previous_;
    std::uint32_t peak_ = 0;
};

}  // namespace halvern::core::records

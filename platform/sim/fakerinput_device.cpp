#include <fmt/format.h>

#include "platform/fakerinput_device.hpp"

#include <thread>

namespace halvern::platform {

std::string OsError::display() const { return fmt::format("{} (os error {})", text, code); }

std::optional<OsError> SimFakerInputDevice::reset_write_event() {
    if (!script.empty()) {
        current_ = script.front();
        script.pop_front();
    } else {
        current_ = always.value_or(SimWrite{});
    }
    return current_.reset_error;
}

std::optional<OsError> SimFakerInputDevice::submit(const HidReport& report) {
    if (current_.submit_error) return current_.submit_error;
    reports.push_back(report);
    return std::nullopt;
}

std::optional<OsError> SimFakerInputDevice::wait(std::chrono::milliseconds, std::uint32_t& bytes) {
    if (write_time.count() > 0) std::this_thread::sleep_for(write_time);
    if (current_.never_completes) return OsError{os_error::kWaitTimeout, "The wait operation timed out."};
    if (current_.completion_error) return current_.completion_error;
    bytes = current_.bytes;
    return std::nullopt;
}

std::optional<OsError> SimFakerInputDevice::cancel() {
    ++cancels;
    return current_.cancel_error;
}

std::optional<OsError> SimFakerInputDevice::drain() {
    ++drains;
    return current_.drain_error;
}

}  // namespace halvern::platform

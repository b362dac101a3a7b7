#pragma once
// The FakerInput driver's control interface as the report channel writes
// to it: one overlapped write of a 65-byte output report at a time, in the
// steps the channel takes (reset the completion event, submit, wait with a
// deadline, cancel, drain). The driver has no counterpart on this machine
// (no uinput or uhid device either): only the simulated device exists. It
// records every report and scripts each step's failures.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace halvern::platform {

using HidReport = std::array<std::uint8_t, 65>;

// A system error: its code and the system's text.
struct OsError {
    std::uint32_t code = 0;
    std::string text;
    [[nodiscard]] std::string display() const;
};

namespace os_error {
inline constexpr std::uint32_t kNotFound = 1168;          // ERROR_NOT_FOUND
inline constexpr std::uint32_t kOperationAborted = 995;   // ERROR_OPERATION_ABORTED
inline constexpr std::uint32_t kWaitTimeout = 258;        // WAIT_TIMEOUT
inline constexpr std::uint32_t kGenFailure = 31;          // ERROR_GEN_FAILURE
}  // namespace os_error

class FakerInputDevice {
public:
    virtual ~FakerInputDevice() = default;
    // ResetEvent of the write event.
    [[nodiscard]] virtual std::optional<OsError> reset_write_event() = 0;
    // WriteFile; a pending write is not an error.
    [[nodiscard]] virtual std::optional<OsError> submit(const HidReport& report) = 0;
    // GetOverlappedResultEx with a timeout: the bytes written, or the error.
    [[nodiscard]] virtual std::optional<OsError> wait(std::chrono::milliseconds timeout, std::uint32_t& bytes) = 0;
    // CancelIoEx of the pending write.
    [[nodiscard]] virtual std::optional<OsError> cancel() = 0;
    // GetOverlappedResult, waiting.
    [[nodiscard]] virtual std::optional<OsError> drain() = 0;
};

// One scripted write; the default completes with all 65 bytes.
struct SimWrite {
    std::optional<OsError> reset_error = std::nullopt;
    std::optional<OsError> submit_error = std::nullopt;
    std::uint32_t bytes = 65;
    bool never_completes = false;  // the wait times out
    std::optional<OsError> completion_error = std::nullopt;
    std::optional<OsError> cancel_error = std::nullopt;  // the cancel succeeds
    std::optional<OsError> drain_error = OsError{os_error::kOperationAborted, "The I/O operation has been aborted."};
};

class SimFakerInputDevice final : public FakerInputDevice {
public:
    // Writes to come, in order; when empty every write completes.
    std::deque<SimWrite> script;
    // Every submitted report.
    std::vector<HidReport> reports;
    // When set, every write behaves like this (after the script ran out).
    std::optional<SimWrite> always;
    int cancels = 0;
    int drains = 0;
    // How long each write's completion takes (a slow driver).
    std::chrono::milliseconds write_time{0};

    std::optional<OsError> reset_write_event() override;
    std::optional<OsError> submit(const HidReport& report) override;
    std::optional<OsError> wait(std::chrono::milliseconds timeout, std::uint32_t& bytes) override;
    std::optional<OsError> cancel() override;
    std::optional<OsError> drain() override;

private:
    SimWrite current_;
};

}  // namespace halvern::platform

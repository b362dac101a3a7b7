#pragma once
// Process-wide settings start-up makes: the DLL search restricted to the
// system folder (the elevated set-up mode) and the opt-out of the
// throttling of timer requests from hidden windows. Linux has neither a DLL
// search path to restrict nor such throttling, so both succeed as no-ops
// there; the scripted form fails each on request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/env.hpp"

namespace halvern::platform {

class ProcessSetup {
public:
    virtual ~ProcessSetup() = default;
    // SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32).
    [[nodiscard]] virtual std::expected<void, std::string> restrict_dll_search() = 0;
    // SetProcessInformation(ProcessPowerThrottling, ignore-timer-resolution cleared).
    [[nodiscard]] virtual std::expected<void, std::string> opt_out_of_timer_throttling() = 0;
};

[[nodiscard]] ProcessSetup& linux_process_setup();

// The open-file limit raised to its hard limit, as desktop programs do:
// every session, log file, socket and record is a descriptor, and a soft
// limit of 1,024 is the system's default for programs that need few. The
// soft limit before and after, and the hard one; an error text when it
// could not be read or raised.
struct DescriptorLimit {
    std::uint64_t before = 0;
    std::uint64_t now = 0;
    std::uint64_t hard = 0;
};
[[nodiscard]] std::expected<DescriptorLimit, std::string> raise_descriptor_limit();

// Points this process's standard output nowhere (/dev/null here), for a
// program whose reader of it is gone once it was told what it waited for:
// a later write neither fails nor fills a pipe. Left as it was when that
// cannot be done.
void send_standard_output_nowhere();

// A write to a pipe or socket whose reader is gone fails with EPIPE
// instead of ending the process (the system's default for it), in the
// whole process.
void ignore_broken_pipes();

class SimProcessSetup final : public ProcessSetup {
public:
    std::optional<std::string> dll_error, throttling_error;
    int throttling_calls = 0;

    std::expected<void, std::string> restrict_dll_search() override {
        if (dll_error) return std::unexpected(*dll_error);
        return {};
    }
    std::expected<void, std::string> opt_out_of_timer_throttling() override {
        ++throttling_calls;
        if (throttling_error) return std::unexpected(*throttling_error);
        return {};
    }
};

}  // namespace halvern::platform

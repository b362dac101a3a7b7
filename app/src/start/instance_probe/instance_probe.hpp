#pragma once
// The single-instance probe: just before the shell is assembled, the
// running instance (if any) is asked a question that needs no work from it,
// within 10 s. A window of this same program that does not answer ends this
// launch with exit code 4; every other finding is only logged and the
// single-instance plug-in decides. The probe never takes the lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "platform/single_instance.hpp"

namespace halvern::app::instance_probe {

inline constexpr std::chrono::milliseconds kProbeLimit{10'000};
inline constexpr int kHungExitCode = 4;

struct NoInstance {};
struct LockWithoutWindow {};
struct ForeignWindow {
    std::uint32_t pid = 0;
    std::string image;
};
struct Answers {
    std::uint64_t after_ms = 0;
};
struct Hung {
    std::string error;
    std::uint64_t after_ms = 0;
};
using ProbeOutcome = std::variant<NoInstance, LockWithoutWindow, ForeignWindow, Answers, Hung>;

// Looks for the running instance under `names` in `dir` and asks it.
[[nodiscard]] ProbeOutcome find_running_instance(const std::filesystem::path& dir,
                                                 const platform::InstanceNames& names,
                                                 const std::filesystem::path& this_exe,
                                                 std::chrono::milliseconds limit = kProbeLimit);

// Logs the outcome; true when the launch must end (Hung).
bool report_outcome(const ProbeOutcome& outcome);

// The step of the start: returns, or ends the process with code 4 after
// closing the log files with "hung_instance".
void probe_running_instance(const std::filesystem::path& dir = {});

// The single-instance plug-in's hand-over did not finish in time: logged,
// the log files closed with "hung_instance", exit code 4.
[[noreturn]] void reject_stuck_hand_over(const std::string& error);

}  // namespace halvern::app::instance_probe

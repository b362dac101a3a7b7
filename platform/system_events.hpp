#pragma once
// The end of the user's session, sleep and resume, as a hidden window
// hears them: a source sets itself up in steps and then hands each event to
// the procedure as (message, wParam, lParam), one at a time, on the calling
// thread, and goes on only once the procedure returned.
//
// Over Linux the source is logind on the system bus (sd-bus): its
// PrepareForShutdown and PrepareForSleep signals, taken only from the bus
// name's owner, and a "delay" inhibitor on "shutdown:sleep" that holds the
// machine until the procedure returned; it is taken again after a resume or
// a cancelled shutdown. PrepareForShutdown(true) is WM_QUERYENDSESSION
// (lParam 0), then WM_ENDSESSION TRUE; PrepareForShutdown(false), a
// cancelled shutdown, WM_ENDSESSION FALSE; PrepareForSleep(true)
// PBT_APMSUSPEND; PrepareForSleep(false) PBT_APMRESUMEAUTOMATIC.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform::system_events {

inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr std::uintptr_t kPbtApmSuspend = 4;
inline constexpr std::uintptr_t kPbtApmResumeSuspend = 7;
inline constexpr std::uintptr_t kPbtApmResumeAutomatic = 18;
inline constexpr std::uintptr_t kPbtPowerSettingChange = 0x8013;
inline constexpr std::int64_t kEndSessionCloseApp = 0x1;
inline constexpr std::int64_t kEndSessionCritical = 0x40000000;
inline constexpr std::int64_t kEndSessionLogoff = static_cast<std::int64_t>(0x80000000u);

using Procedure = std::function<std::intptr_t(std::uint32_t message, std::uintptr_t wparam, std::int64_t lparam)>;

// One set-up step: its name as the warning says it, whether the source
// listens without it, and its failure.
struct SetupStep {
    std::string name;
    bool required = true;
    std::optional<std::string> error;
};

struct LoopEnd {
    std::optional<std::string> failure;  // none: the source was told to quit
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // The steps in order; it stops after the first required one that failed.
    [[nodiscard]] virtual std::vector<SetupStep> set_up() = 0;
    // Hands events to `procedure` until told to quit or a wait fails.
    [[nodiscard]] virtual LoopEnd run(const Procedure& procedure) = 0;
    // From any thread: `run` returns.
    virtual void quit() = 0;
};

// logind on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
[[nodiscard]] std::unique_ptr<EventSource> open_logind_source();

// A scripted source: its set-up answers, then the messages in order, each
// procedure result kept; it returns after the last one unless told to wait
// for `quit`.
struct SimMessage {
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::int64_t lparam = 0;
};
struct SimScript {
    std::vector<SetupStep> steps = {{"GetModuleHandleW", true, std::nullopt},
                                    {"RegisterClassW", true, std::nullopt},
                                    {"CreateWindowExW", true, std::nullopt},
                                    {"RegisterSuspendResumeNotification", false, std::nullopt}};
    std::vector<SimMessage> messages;
    std::optional<std::string> failure;  // the wait's failure after the messages
    std::vector<std::intptr_t> results;  // filled by `run`
};
[[nodiscard]] std::unique_ptr<EventSource> open_sim_source(std::shared_ptr<SimScript> script);

}  // namespace halvern::platform::system_events

#pragma once
// What the trusted devices' file jobs report to the orchestrator: one
// message a job (a write of a staged change, or a re-read of the list), and
// `Slow` before it when the job outlived its limit. The job never touches
// the trusted state: its report comes back through the orchestrator's
// session-event channel, numbered, and only the report of the job in flight
// counts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/admission/viewer_keys/list_writes.hpp"
#include "core/admission/viewer_keys/store/changes.hpp"
#include "core/admission/viewer_keys/store/vetting.hpp"

namespace halvern::core::trusted {

namespace vk = viewer_keys;

// A change job's outcome, with the context its staging handed on.
using JobOutcome = std::variant<vk::JobOutcome<vk::NoContext>, vk::JobOutcome<vk::ResetContext>,
                                vk::JobOutcome<vk::AddContext>, vk::JobOutcome<vk::RecoverContext>>;

// What a re-read of the list brings back, with the store it was started for
// and that store's revision then (by which a stale reading is told).
struct ReopenReading {
    vk::ListProbe probe;
    std::filesystem::path path;
    std::filesystem::path backup_path;
    std::uint64_t store_id = 0;
    std::uint64_t revision = 0;  // logged as `loaded_on`
    bool backup_restorable = false;
};

struct JobResult {
    struct Slow {};
    struct Written {
        JobOutcome outcome;
    };
    struct Reopened {
        ReopenReading reading;
    };
    struct Lost {
        std::string failure;
    };
    using Outcome = std::variant<Slow, Written, Reopened, Lost>;

    std::uint64_t job = 0;
    Outcome outcome;

    // "trusted_slow", "trusted_written", "trusted_reopened", "trusted_lost".
    [[nodiscard]] std::string_view kind_name() const;
};

// Puts one result into the orchestrator's channel; called from any thread.
using JobSink = std::function<void(JobResult)>;

}  // namespace halvern::core::trusted

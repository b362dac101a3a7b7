#pragma once
// One upload attempt of one packed automatic report, as a task of its own
// beside the reports task, whose outcome comes back over a channel of 4.
// Every started attempt answers exactly once: the guard the step carries
// answers "no answer" when the step ends without an outcome (a panic, or
// its task stopped or dropped, also before it ever ran).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/diagnostics/auto/state.hpp"
#include "app/src/diagnostics/upload/outcome.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/time.hpp"
#include "base/url/url.hpp"
#include "core/state/config/build_info.hpp"

namespace halvern::base::rt {
class BlockingPool;
class Timers;
}  // namespace halvern::base::rt

namespace halvern::app::diagnostics {
struct Diagnostics;
namespace upload {
class ReportHttpClient;
}
}  // namespace halvern::app::diagnostics

namespace halvern::core::identity {
struct DeviceIdentity;
}

namespace halvern::app::diagnostics::auto_reports {

inline constexpr std::size_t kOutcomeRoom = 4;
inline constexpr std::string_view kNoOutcomeText = "the upload's task ended without an outcome";

struct AutoUploadOutcome {
    std::uint64_t id = 0;
    upload::UploadOutcome outcome;
};

// The step's link back to the reports task.
class OutcomeGuard {
public:
    OutcomeGuard(base::rt::Sender<AutoUploadOutcome> sender, std::uint64_t id)
        : sender_(std::move(sender)), id_(id) {}
    OutcomeGuard(OutcomeGuard&& other) noexcept;
    OutcomeGuard& operator=(OutcomeGuard&&) = delete;
    OutcomeGuard(const OutcomeGuard&) = delete;
    // Undelivered: warns and offers the no-answer failure without waiting.
    // Never throws.
    ~OutcomeGuard();

    // Offers the outcome without waiting; the guard is delivered either way.
    void deliver(upload::UploadOutcome outcome);

private:
    std::optional<base::rt::Sender<AutoUploadOutcome>> sender_;
    std::uint64_t id_ = 0;
    bool delivered_ = false;
};

struct AutoUploadJob {
    upload::PreparedUpload upload;  // a copy; the queued report keeps its own
    std::uint64_t id = 0;
    std::uint32_t attempt = 0;
    TriggerKind trigger = TriggerKind::Crash;
};

using UploadFn = std::function<base::rt::Awaitable<upload::UploadOutcome>(
    const std::vector<base::url::Url>& ways, const upload::ReportHttpClient& client,
    const upload::PreparedUpload& upload, const core::identity::DeviceIdentity& identity,
    base::Duration stall_body, base::Duration stall_answer, bool automatic)>;

// What the step reads besides its job: the managed states and the upload.
struct SendServices {
    std::shared_ptr<Diagnostics> diagnostics;
    core::build_info::BuildInfo build;
    base::rt::BlockingPool* pool = nullptr;
    base::rt::Timers* timers = nullptr;
    std::optional<std::string> extra_ca_file;
    UploadFn upload;  // none: the real one
};

base::rt::Awaitable<void> send_auto_report(AutoUploadJob job, OutcomeGuard guard,
                                           std::shared_ptr<const SendServices> services);

}  // namespace halvern::app::diagnostics::auto_reports

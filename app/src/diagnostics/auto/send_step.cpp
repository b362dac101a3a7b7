#include "app/src/diagnostics/auto/send_step.hpp"

#include <fmt/format.h>

#include "app/src/diagnostics/addresses.hpp"
#include "app/src/diagnostics/auto/limits_record.hpp"
#include "app/src/diagnostics/records.hpp"
#include "app/src/diagnostics/upload/upload.hpp"
#include "app/src/ground/user_agent/user_agent.hpp"
#include "base/log/log.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

std::string_view refusal(base::rt::SendFailure why) {
    return why == base::rt::SendFailure::full ? "no available capacity" : "channel closed";
}

upload::UploadOutcome network_failure(std::string text) {
    return upload::outcome::Failed{upload::failure::Network{std::move(text)}};
}

}  // namespace

OutcomeGuard::OutcomeGuard(OutcomeGuard&& other) noexcept
    : sender_(std::move(other.sender_)), id_(other.id_), delivered_(other.delivered_) {
    other.sender_.reset();
    other.delivered_ = true;
}

void OutcomeGuard::deliver(upload::UploadOutcome outcome) {
    delivered_ = true;
    if (!sender_) return;
    auto sent = sender_->try_send(AutoUploadOutcome{id_, std::move(outcome)});
    if (!sent) {
        HLOG_DEBUG(kAutoTarget,
                   fmt::format("diagnostics: auto: an upload's outcome not delivered: {}", refusal(sent.error().why)),
                   {"id", id_});
    }
    sender_.reset();
}

OutcomeGuard::~OutcomeGuard() {
    if (delivered_ || !sender_) return;
    try {
        HLOG_WARN(kAutoTarget,
                  "diagnostics: auto: the upload's task ended without an outcome (a panic, or dropped); taken as no "
                  "answer",
                  {"id", id_});
        auto sent = sender_->try_send(AutoUploadOutcome{id_, network_failure(std::string(kNoOutcomeText))});
        if (!sent) {
            HLOG_DEBUG(kAutoTarget,
                       fmt::format("diagnostics: auto: the failure not delivered: {}", refusal(sent.error().why)),
                       {"id", id_});
        }
    } catch (...) {
        // A destructor that may run while a frame unwinds: nothing escapes it.
    }
}

base::rt::Awaitable<void> send_auto_report(AutoUploadJob job, OutcomeGuard guard,
                                           std::shared_ptr<const SendServices> services) {
    const Diagnostics& diagnostics = *services->diagnostics;
    upload::UploadOutcome outcome;
    {
        auto client = report_http_client(start_failure::user_agent(services->build), *services->pool,
                                         *services->timers, services->extra_ca_file);
        if (!client) {
            HLOG_WARN(kAutoTarget, fmt::format("diagnostics: auto: {}", client.error()), {"id", job.id});
            outcome = network_failure(client.error());
        } else {
            std::vector<base::url::Url> ways;
            if (diagnostics.entry) {
                ways = report_endpoints(*diagnostics.entry, job.upload.address.href());
            } else {
                ways.push_back(job.upload.address);
            }
            HLOG_DEBUG(kAutoTarget, "diagnostics: auto: sending", {"id", job.id},
                       {"trigger", upload::trigger_name(job.trigger)}, {"attempt", job.attempt});
            const UploadFn& run = services->upload ? services->upload : UploadFn(upload::upload_report);
            outcome = co_await run(ways, *client, job.upload, *diagnostics.identity, std::chrono::seconds(30),
                                   std::chrono::seconds(60), true);
        }
    }
    guard.deliver(std::move(outcome));
}

}  // namespace halvern::app::diagnostics::auto_reports

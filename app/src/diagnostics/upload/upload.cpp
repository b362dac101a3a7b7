/*
 * Sends one prepared report to a list of addresses in turn, stopping at the first try that settles
 * it. Each pass posts a fresh copy of the request, sorts the outcome into settled or worth another
 * way, and then returns or goes on. How far the body got and whether the report is automatic
 * decide if a missing answer may be followed by another send.
 */
#include "app/src/diagnostics/upload/upload.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::diagnostics::upload {

namespace {

constexpr std::string_view kWaysTarget = "halvern_app_lib::diagnostics";

// A dash keeps the log field filled when the address has no host.
std::string host_of(const base::url::Url& url) { return url.host().empty() ? std::string("-") : url.host(); }

}  // namespace

bool gateway_status(std::uint16_t status) { return status == 502 || status == 504 || (status >= 520 && status <= 530); }

// The reference parameters are not copied into the coroutine, so the caller keeps the ways,
// client, upload and identity alive until the awaitable has finished.
base::rt::Awaitable<UploadOutcome> upload_report(const std::vector<base::url::Url>& ways,
                                                 const ReportHttpClient& client, const PreparedUpload& upload,
                                                 const core::identity::DeviceIdentity& identity,
                                                 base::Duration stall_body, base::Duration stall_answer,
                                                 bool automatic) {
    // Returned as it stands when there are no ways; otherwise the final pass returns from inside
    // the loop.
    UploadOutcome last = outcome::Failed{failure::Network{"no address to send to"}};
    const base::Clock& clock = client.timers().clock();
    const std::uint64_t body_bytes = upload.body ? upload.body->size() : 0;
    for (std::size_t i = 0; i < ways.size(); ++i) {
        PreparedUpload attempt = copy_upload_request(upload);
        attempt.address = ways[i];
        const base::Instant start = clock.now();
        bool body_sent = false;
        UploadOutcome got = co_await post_report(stall_body, stall_answer, client, attempt, identity, body_sent);
        auto elapsed_ms = [&] { return base::whole_ms(clock.now() - start); };
        std::optional<std::string> unanswered;
        bool other_way = false;
        if (auto* failed = std::get_if<outcome::Failed>(&got)) {
            if (auto* n = std::get_if<failure::Network>(&failed->failure)) {
                unanswered = n->text;
                other_way = true;
            } else if (auto* r = std::get_if<failure::Refused>(&failed->failure); r && gateway_status(r->status)) {
                unanswered = fmt::format("a gateway answered {}", r->status);
                other_way = true;
            } else if (std::holds_alternative<failure::Redirected>(failed->failure)) {
                // No text is set for a redirect, so it goes on to the next way even for an
                // automatic report whose body was sent.
                other_way = true;
            }
        }
        // Sending again could store the report twice, so this test comes before the one for
        // another way. A report that is not automatic passes it and may be repeated.
        if (unanswered && body_sent && automatic) {
            HLOG_WARN(kWaysTarget,
                      fmt::format("diagnostics: the whole report went and our server's answer did not come; not "
                                  "sent again, nor the other way (it may be stored): {}",
                                  *unanswered),
                      {"host", host_of(ways[i])}, {"body_bytes", body_bytes}, {"elapsed_ms", elapsed_ms()});
            co_return outcome::Failed{failure::Unanswered{*unanswered}};
        }
        // With two ways, the first pass sees 1 < 2 and may go on; the second sees 2 < 2 fail and
        // returns its own outcome, whatever it is.
        if (other_way && i + 1 < ways.size()) {
            HLOG_WARN(kWaysTarget, "diagnostics: the report did not get through this way; trying the other",
                      {"host", host_of(ways[i])}, {"next", host_of(ways[i + 1])}, {"outcome", outcome_text(got)},
                      {"elapsed_ms", elapsed_ms()}, {"body_bytes", body_bytes});
            last = std::move(got);
            continue;
        }
        if (i != 0) {
            HLOG_INFO(kWaysTarget, "diagnostics: the report's last try went the other way", {"host", host_of(ways[i])},
                      {"tried", i + 1}, {"outcome", outcome_text(got)});
        }
        co_return got;
    }
    co_return last;
}

}  // namespace halvern::app::diagnostics::upload

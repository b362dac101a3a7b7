#pragma once
// One signed POST of a prepared report: sign, send, watch the body's
// progress and the wait for the answer, and turn the answer into an
// outcome; once more with the server's time after a 401 "clock_skew" that
// names it.

#include "app/src/diagnostics/upload/http_client.hpp"
#include "app/src/diagnostics/upload/outcome.hpp"
#include "base/random.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/time.hpp"

namespace halvern::core::identity {
class DeviceIdentity;
}

namespace halvern::app::diagnostics::upload {

inline constexpr std::string_view kUploadTarget = "halvern_app_lib::diagnostics::upload";

// The stall watch's period: a quarter of the shorter limit, within 10 ms to 1 s.
[[nodiscard]] base::Duration stall_period(base::Duration stall_body, base::Duration stall_answer);
// What stalled, or none: `idle_ms` is the time since the last piece was taken.
[[nodiscard]] std::optional<std::string> stall_seen(std::uint64_t taken, std::uint64_t total, std::uint64_t idle_ms,
                                                    base::Duration stall_body, base::Duration stall_answer);

// `body_sent` is set after every attempt that built a request: whether the
// client took the whole body. `random` is the nonce's source.
base::rt::Awaitable<UploadOutcome> post_report(base::Duration stall_body, base::Duration stall_answer,
                                               const ReportHttpClient& client, const PreparedUpload& upload,
                                               const core::identity::DeviceIdentity& identity, bool& body_sent,
                                               base::RandomSource& random = base::system_random());

}  // namespace halvern::app::diagnostics::upload

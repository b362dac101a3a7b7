#pragma once
// A prepared report sent way after way: the other way is tried after no
// answer, a redirect or a gateway's answer; every other answer settles it.
// An automatic report whose whole body went unanswered is not sent again.

#include <vector>

#include "app/src/diagnostics/upload/post.hpp"

namespace halvern::app::diagnostics::upload {

// 502, 504 and 520 to 530.
[[nodiscard]] bool gateway_status(std::uint16_t status);

base::rt::Awaitable<UploadOutcome> upload_report(const std::vector<base::url::Url>& ways,
                                                 const ReportHttpClient& client, const PreparedUpload& upload,
                                                 const core::identity::DeviceIdentity& identity,
                                                 base::Duration stall_body, base::Duration stall_answer,
                                                 bool automatic);

}  // namespace halvern::app::diagnostics::upload

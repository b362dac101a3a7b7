#pragma once
// One report ready to send, and what sending it came to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/url/url.hpp"

namespace halvern::app::diagnostics::upload {

// The zip, shared by every try and never copied.
using SharedBody = std::shared_ptr<const std::string>;

struct PreparedUpload {
    base::url::Url address;
    std::string device_id;
    std::string content_sha256;
    std::string meta;
    SharedBody body;
};

// Every field copied; the body's bytes shared.
[[nodiscard]] PreparedUpload copy_upload_request(const PreparedUpload& upload);

struct DiagnosticsReceipt {
    std::string report_id;
    std::uint64_t bytes = 0;
    friend bool operator==(const DiagnosticsReceipt&, const DiagnosticsReceipt&) = default;
};

namespace failure {
struct Network { std::string text; };
struct ClockSkew {};
struct TooLarge {};
struct Unavailable {};
struct Refused {
    std::uint16_t status = 0;
    std::optional<std::string> code;
};
struct Redirected { std::uint16_t status = 0; };
struct Signing { std::string text; };
struct Unanswered { std::string text; };
}  // namespace failure

using UploadFailure = std::variant<failure::Network, failure::ClockSkew, failure::TooLarge, failure::Unavailable,
                                   failure::Refused, failure::Redirected, failure::Signing, failure::Unanswered>;

namespace outcome {
struct Sent { std::optional<DiagnosticsReceipt> receipt; };
struct TooOften { std::optional<std::uint64_t> retry_after_s; };
struct Failed { UploadFailure failure; };
}  // namespace outcome

using UploadOutcome = std::variant<outcome::Sent, outcome::TooOften, outcome::Failed>;

// The debug text: "Failed(Network(\"...\"))", "Sent { receipt: ... }".
[[nodiscard]] std::string outcome_text(const UploadOutcome& outcome);
// "network", "clock_skew", … as the page's answer names them.
[[nodiscard]] std::string_view failure_word(const UploadFailure& failure);

}  // namespace halvern::app::diagnostics::upload

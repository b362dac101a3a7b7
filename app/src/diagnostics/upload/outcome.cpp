/*
 * Puts the result of an upload into words: a full text with its details, or a single short word
 * for a failure. The full text is made by visiting the outcome variant, which for a failure visits
 * the nested failure variant in turn. Server and error texts are quoted on the way.
 */
#include "app/src/diagnostics/upload/outcome.hpp"

#include <fmt/format.h>

#include "base/overload.hpp"
#include "base/quote.hpp"

namespace halvern::app::diagnostics::upload {

PreparedUpload copy_upload_request(const PreparedUpload& upload) { return upload; }

namespace {

// There is one lambda for each alternative and no catch-all, so a new kind of failure does not
// compile until it has its text. Doubled braces print as one: a refusal with status 403 and no
// code reads Refused { status: 403, code: None }.
std::string failure_text(const UploadFailure& f) {
    return std::visit(
        base::Overload{
            [](const failure::Network& n) { return fmt::format("Network({})", base::quoted(n.text)); },
            [](const failure::ClockSkew&) { return std::string("ClockSkew"); },
            [](const failure::TooLarge&) { return std::string("TooLarge"); },
            [](const failure::Unavailable&) { return std::string("Unavailable"); },
            [](const failure::Refused& r) {
                return fmt::format("Refused {{ status: {}, code: {} }}", r.status,
                                   r.code ? fmt::format("Some({})", base::quoted(*r.code)) : std::string("None"));
            },
            [](const failure::Redirected& r) { return fmt::format("Redirected {{ status: {} }}", r.status); },
            [](const failure::Signing& s) { return fmt::format("Signing({})", base::quoted(s.text)); },
            [](const failure::Unanswered& u) { return fmt::format("Unanswered({})", base::quoted(u.text)); },
        },
        f);
}

}  // namespace

std::string outcome_text(const UploadOutcome& o) {
    return std::visit(
        base::Overload{
            [](const outcome::Sent& s) {
                // This is a plain string and not a format, so its braces stay single. It is
                // wrapped in std::string because both returns of the lambda must have the same
                // type.
                if (!s.receipt) return std::string("Sent { receipt: None }");
                return fmt::format("Sent {{ receipt: Some(DiagnosticsReceipt {{ report_id: {}, bytes: {} }}) }}",
                                   base::quoted(s.receipt->report_id), s.receipt->bytes);
            },
            [](const outcome::TooOften& t) {
                return fmt::format("TooOften {{ retry_after_s: {} }}",
                                   t.retry_after_s ? fmt::format("Some({})", *t.retry_after_s) : std::string("None"));
            },
            [](const outcome::Failed& f) { return fmt::format("Failed({})", failure_text(f.failure)); },
        },
        o);
}

// The variant's index picks the word, so the table must keep the order and number of
// UploadFailure's alternatives. The compiler checks neither: a reordering would give wrong words,
// and an added alternative would read past the end.
std::string_view failure_word(const UploadFailure& f) {
    static constexpr std::string_view kWords[] = {"network", "clock_skew", "too_large",  "unavailable",
                                                  "refused", "redirected", "signing",    "unanswered"};
    return kWords[f.index()];
}

}  // namespace halvern::app::diagnostics::upload

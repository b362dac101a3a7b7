/*
 * Reads a finished connection's outcome in three independent ways: a verdict, a lived time and a
 * refusal. Each function looks only at the variant's active alternative and gives nullopt where
 * that has nothing to say. Only refusal_of logs, directly or through on_error_frame, so calling it
 * twice for one outcome repeats the line.
 */
#include "core/orchestrator/agent/reconnect/outcome.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"

namespace halvern::core::reconnect {

namespace sig = transport::signaling;

std::optional<AttemptVerdict> verdict_of(const ConnectionOutcome& outcome, bool to_ru) {
    using O = ConnectionOutcome;
    // The lambdas spell out their return type because std::visit needs the same one from each; a
    // new alternative without a lambda does not compile.
    return std::visit(base::Overload{
                          [&](const O::Failed& f) -> std::optional<AttemptVerdict> {
                              return classify_attempt_failure(f.failure, to_ru);
                          },
                          [](const O::Ended& e) -> std::optional<AttemptVerdict> { return verdict_of_link(e.link, true); },
                          [](const O::NotServed& n) -> std::optional<AttemptVerdict> {
                              return verdict_of_link(n.link, false);
                          },
                          [](const O::Refused& r) -> std::optional<AttemptVerdict> { return verdict_of_refused(r.code); },
                          [](const O::CommandsClosed&) -> std::optional<AttemptVerdict> { return std::nullopt; },
                          [](const O::RelayStopped&) -> std::optional<AttemptVerdict> { return std::nullopt; },
                      },
                      outcome.v);
}

std::optional<base::Duration> lived_of(const ConnectionOutcome& outcome) {
    // NotServed carries a link too but gives none here, which makes backoff_after_link keep the
    // backoff as it stands.
    if (const auto* e = std::get_if<ConnectionOutcome::Ended>(&outcome.v)) return e->link.lived;
    return std::nullopt;
}

std::optional<FatalError> refusal_of(const ConnectionOutcome& outcome, std::string_view endpoint) {
    if (const auto* f = std::get_if<ConnectionOutcome::Failed>(&outcome.v)) {
        // The first refused handshake decides, even when its code is transient: the result is then
        // none and the session error below is not logged.
        for (const auto& typed : f->failure.typed) {
            if (const auto* r = std::get_if<sig::HandshakeRefused>(&typed)) {
                return on_error_frame(r->code, r->message, r->awaiting);
            }
        }
        HLOG_WARN("halvern_core::agent", fmt::format("signaling session error: {}", f->failure.error.display()),
                  {"endpoint", endpoint});
        return std::nullopt;
    }
    if (const auto* r = std::get_if<ConnectionOutcome::Refused>(&outcome.v)) {
        return on_error_frame(r->code, r->message, "a live connection");
    }
    return std::nullopt;
}

}  // namespace halvern::core::reconnect

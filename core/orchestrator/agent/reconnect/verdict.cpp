#include "core/orchestrator/agent/reconnect/verdict.hpp"

#include <chrono>

#include <fmt/format.h>


namespace halvern::core::reconnect {

namespace sig = transport::signaling;
using entry::PathWeight;

namespace {

std::int64_t whole_s(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

AttemptVerdict of_connect(const sig::ConnectFailed& f, bool to_ru) {
    const auto stage = sig::log_name(f.stage);
    const auto failure = sig::log_name(f.failure);
    const auto elapsed = base::to_ms(f.elapsed);
    using K = sig::ConnectFailure::Kind;
    if (f.failure.kind == K::Status) {
        if (f.failure.status >= 500 && f.failure.status <= 599) {
            return {PathWeight::Strike, fmt::format("the upgrade was answered {} (a gateway on the way failed) after {} ms",
                                                    f.failure.status, elapsed)};
        }
        return {PathWeight::Neutral, fmt::format("the server answered the upgrade with {}: the path works", f.failure.status)};
    }
    if (f.stage == sig::ConnectStage::Dns || f.failure.kind == K::Unreachable) {
        if (to_ru) {
            return {PathWeight::Unreachable,
                    fmt::format("{} {} after {} ms: the RU entry's name or route failed", stage, failure, elapsed)};
        }
        return {PathWeight::Unreachable,
                fmt::format("{} {} after {} ms: this PC's own network looks down (the name or the route), or the "
                            "name's lookup on its way, not the path to the server",
                            stage, failure, elapsed)};
    }
    if (f.failure.kind == K::Other) {
        return {PathWeight::Neutral,
                fmt::format("{} failed after {} ms in a way that is not the path's: {}", stage, elapsed, f.detail)};
    }
    return {PathWeight::Strike, fmt::format("{} {} after {} ms (peer {}): {}", stage, failure, elapsed,
                                            f.peer ? f.peer->text() : std::string("-"), f.detail)};
}

template <class T>
const T* first_of(const std::vector<TypedFailure>& typed) {
    for (const auto& t : typed) {
        if (const auto* found = std::get_if<T>(&t)) return found;
    }
    return nullptr;
}

}  // namespace

AttemptVerdict classify_attempt_failure(const AttemptFailure& failure, bool to_ru) {
    if (const auto* c = first_of<sig::ConnectFailed>(failure.typed)) return of_connect(*c, to_ru);
    if (const auto* s = first_of<sig::HandshakeSilent>(failure.typed)) {
        return {PathWeight::Decisive,
                fmt::format("connected, then nothing at all from the server for {} ms while waiting for {} ({} "
                            "frame(s) since the upgrade)",
                            base::to_ms(s->silent_for), s->awaiting, s->frames)};
    }
    if (const auto* r = first_of<sig::HandshakeRefused>(failure.typed)) {
        return {PathWeight::Healthy,
                fmt::format("the server answered the handshake with an error ({}): the path works", r->text())};
    }
    return {PathWeight::Neutral, fmt::format("not a path failure: {}", failure.error.display())};
}

AttemptVerdict verdict_of_link(const sig::LinkEnd& end, bool served) {
    if (!served) return {PathWeight::Neutral, "it ended before it was served (a goodbye's hold)"};
    const auto why = sig::pump_end_name(end.why);
    const auto lived = whole_s(end.lived);
    if (end.bytes_in > 65'535) {
        return {PathWeight::Proven,
                fmt::format("it carried {} bytes from the server over {} s before it ended ({}): more than a freezing "
                            "path lets through",
                            end.bytes_in, lived, why)};
    }
    switch (end.why) {
        case sig::PumpEnd::ClosedByBackend:
            return {PathWeight::Healthy,
                    fmt::format("the server closed it (code {}): the path carried its close",
                                end.close_code ? fmt::format("{}", *end.close_code) : std::string("-"))};
        case sig::PumpEnd::Silence:
            if (end.frames_in > 0) {
                return {PathWeight::Strike,
                        fmt::format("went silent after {} frame(s), {} bytes from the server, {} s: what a path that "
                                    "freezes after a few kilobytes looks like (or a network drop)",
                                    end.frames_in, end.bytes_in, lived)};
            }
            return {PathWeight::Decisive,
                    fmt::format("authenticated, then not a single frame from the server — not even its heartbeat — "
                                "until the silence limit ({} s)",
                                lived)};
        case sig::PumpEnd::StreamEnded:
        case sig::PumpEnd::WsError:
        case sig::PumpEnd::SendFailed:
        case sig::PumpEnd::SendTimeout:
            return {PathWeight::Neutral,
                    fmt::format("it ended by {} after {} frame(s), {} bytes, {} s: a reset or a closed stream is not "
                                "how the freeze looks",
                                why, end.frames_in, end.bytes_in, lived)};
        case sig::PumpEnd::Goodbye:
        case sig::PumpEnd::Retired:
        case sig::PumpEnd::OrchestratorGone: break;
    }
    return {PathWeight::Neutral, fmt::format("this agent ended it ({})", why)};
}

AttemptVerdict verdict_of_refused(std::string_view code) {
    return {PathWeight::Healthy,
            fmt::format("the server refused this agent on the live connection ({}): the path works", code)};
}

}  // namespace halvern::core::reconnect

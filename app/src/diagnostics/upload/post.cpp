#include "app/src/diagnostics/upload/post.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/src/diagnostics/upload/signed_text.hpp"
#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/time.hpp"
#include "core/state/config/identity.hpp"

namespace halvern::app::diagnostics::upload {

namespace {

using namespace std::chrono_literals;

std::atomic<std::uint64_t> g_clock_nonces{0};

using base::whole_ms;

std::uint64_t add_skew(std::uint64_t at, std::int64_t skew) {
    if (skew >= 0) {
        auto s = static_cast<std::uint64_t>(skew);
        return at > std::numeric_limits<std::uint64_t>::max() - s ? std::numeric_limits<std::uint64_t>::max() : at + s;
    }
    auto s = static_cast<std::uint64_t>(-(skew + 1)) + 1;
    return at < s ? 0 : at - s;
}

std::string optional_number(const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("none");
}

const char* kind_word(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Timeout: return "timeout";
        case ErrorKind::Connect: return "connect";
        case ErrorKind::Body: return "body";
        case ErrorKind::Request: return "request";
    }
    return "request";
}

std::optional<DiagnosticsReceipt> read_receipt(std::string_view body, std::string& error) {
    auto value = base::json::parse(body);
    if (!value) {
        error = value.error().display();
        return std::nullopt;
    }
    const auto* id = value->is_object() ? value->find("report_id") : nullptr;
    const auto* bytes = value->is_object() ? value->find("bytes") : nullptr;
    if (!id || !id->is_string() || !bytes || !bytes->is_u64()) {
        error = "the receipt needs a text \"report_id\" and a number \"bytes\"";
        return std::nullopt;
    }
    return DiagnosticsReceipt{id->as_string(), bytes->as_u64()};
}

struct ErrorBody {
    std::optional<std::string> error;
    std::optional<std::string> message;
};

ErrorBody read_error_body(std::string_view body) {
    ErrorBody out;
    auto value = base::json::parse(body);
    if (!value || !value->is_object()) return out;
    if (const auto* e = value->find("error"); e && e->is_string()) out.error = e->as_string();
    if (const auto* m = value->find("message"); m && m->is_string()) out.message = m->as_string();
    return out;
}

// What the wait for the answer came to.
struct Waited {
    std::optional<AnswerHead> head;
    std::optional<ExchangeEnd> end;
    std::optional<std::string> stalled;
};

}  // namespace

base::Duration stall_period(base::Duration stall_body, base::Duration stall_answer) {
    return std::clamp<base::Duration>(std::min(stall_body, stall_answer) / 4, 10ms, 1s);
}

std::optional<std::string> stall_seen(std::uint64_t taken, std::uint64_t total, std::uint64_t idle_ms,
                                      base::Duration stall_body, base::Duration stall_answer) {
    if (taken < total) {
        if (idle_ms >= whole_ms(stall_body)) {
            return fmt::format("the connection took {} of {} bytes and nothing more for {} ms", taken, total, idle_ms);
        }
        return std::nullopt;
    }
    if (idle_ms >= whole_ms(stall_answer)) {
        return fmt::format("the whole body ({} bytes) went {} ms ago and no answer came", total, idle_ms);
    }
    return std::nullopt;
}

base::rt::Awaitable<UploadOutcome> post_report(base::Duration stall_body, base::Duration stall_answer,
                                               const ReportHttpClient& client, const PreparedUpload& upload,
                                               const core::identity::DeviceIdentity& identity, bool& body_sent,
                                               base::RandomSource& random) {
    base::rt::Timers& timers = client.timers();
    const base::Clock& clock = timers.clock();
    const std::string host = upload.address.host().empty() ? std::string("-") : upload.address.host();
    const std::uint64_t total = upload.body ? upload.body->size() : 0;
    std::int64_t skew = 0;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // 1. to 3.: the signing time, the nonce, the metadata's digest
        const std::uint64_t signed_at = add_skew(base::unix_ms_now(clock), skew);
        std::array<std::uint8_t, 16> nonce_bytes{};
        if (auto filled = random.fill(nonce_bytes); !filled) {
            HLOG_WARN(kUploadTarget,
                      fmt::format("diagnostics: no random bytes for the nonce ({}); using the clock",
                                  filled.error().display()));
            nonce_bytes = clock_nonce(g_clock_nonces.fetch_add(1), base::unix_ms_now(clock));
        }
        SignedParts parts{upload.device_id, std::to_string(signed_at), hex_text(nonce_bytes), upload.content_sha256,
                          sha256_hex(upload.meta)};
        // 4., 5.: the text and its signature
        auto text = signed_text(parts);
        if (!text) {
            HLOG_WARN(kUploadTarget, fmt::format("diagnostics: report not signed: {}", text.error()));
            co_return outcome::Failed{failure::Signing{text.error()}};
        }
        auto signature = identity.sign(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
        if (!signature) {
            std::string why = signature.error().display();
            HLOG_WARN(kUploadTarget, fmt::format("diagnostics: report not signed: {}", why));
            co_return outcome::Failed{failure::Signing{why}};
        }
        // The signed headers.
        auto headers = signed_headers(parts, upload.meta, base::base64_encode(*signature));
        HLOG_INFO(kUploadTarget, "diagnostics: uploading the report", {"attempt", attempt}, {"host", host},
                  {"path", upload.address.path()}, {"body_bytes", total}, {"meta_chars", upload.meta.size()},
                  {"timestamp", signed_at}, {"skew_ms", skew});
        // The POST, watched for a stall.
        const base::Instant attempt_start = clock.now();
        auto progress = std::make_shared<UploadProgress>();
        progress->total = total;
        progress->started = clock.now();
        auto abort = std::make_shared<std::atomic<bool>>(false);
        static const auto kEmpty = std::make_shared<const std::string>();
        auto events = client.start(ExchangeRequest{upload.address, std::move(headers),
                                                   upload.body ? upload.body : kEmpty, progress, abort, &clock});
        auto elapsed = [&] { return whole_ms(clock.now() - attempt_start); };
        if (!events) {
            body_sent = false;
            std::string text_out = "request: the blocking pool takes no job";
            HLOG_WARN(kUploadTarget, fmt::format("diagnostics: report not sent, no answer: {}", text_out),
                      {"attempt", attempt}, {"host", host}, {"taken_bytes", 0}, {"elapsed_ms", elapsed()});
            co_return outcome::Failed{failure::Network{text_out}};
        }
        // Stops the exchange on every way out of this attempt.
        struct AbortOnExit {
            std::shared_ptr<std::atomic<bool>> flag;
            ~AbortOnExit() { flag->store(true); }
        } abort_on_exit{abort};

        Waited waited;
        const base::Duration period = stall_period(stall_body, stall_answer);
        base::Instant tick = clock.now();  // the first tick at once
        while (!waited.head && !waited.end && !waited.stalled) {
            if (clock.now() >= tick) {
                std::uint64_t since = whole_ms(clock.now() - progress->started);
                std::uint64_t last = progress->last_take_ms.load();
                std::uint64_t idle = since > last ? since - last : 0;
                waited.stalled = stall_seen(progress->taken.load(), total, idle, stall_body, stall_answer);
                if (waited.stalled) break;
                tick = base::rt::saturating_add(tick, period);
                if (tick < clock.now()) tick = clock.now();
            }
            auto event = co_await events->recv(timers.at(tick));
            if (!event) {
                if (event.error() == base::rt::RecvError::timed_out) continue;
                waited.end = ExchangeEnd{ErrorKind::Request, "the exchange ended without a word", {}, false, false};
                break;
            }
            if (auto* head = std::get_if<AnswerHead>(&*event)) {
                waited.head = std::move(*head);
            } else {
                waited.end = std::get<ExchangeEnd>(std::move(*event));
            }
        }
        body_sent = total > 0 && progress->taken.load() >= total;
        if (waited.stalled) {
            abort->store(true);
            HLOG_WARN(kUploadTarget, fmt::format("diagnostics: report not sent, the upload stalled: {}", *waited.stalled),
                      {"attempt", attempt}, {"host", host}, {"taken_bytes", progress->taken.load()},
                      {"body_bytes", total}, {"elapsed_ms", elapsed()},
                      {"stall_body_s", whole_ms(stall_body) / 1000}, {"stall_answer_s", whole_ms(stall_answer) / 1000});
            co_return outcome::Failed{failure::Network{"stall: " + *waited.stalled}};
        }
        if (!waited.head) {
            const ExchangeEnd& end = *waited.end;
            std::string text_out =
                fmt::format("{}: {}", kind_word(end.kind.value_or(ErrorKind::Request)),
                            end.kind ? end.error : std::string("the answer came without a status"));
            HLOG_WARN(kUploadTarget, fmt::format("diagnostics: report not sent, no answer: {}", text_out),
                      {"attempt", attempt}, {"host", host}, {"taken_bytes", progress->taken.load()},
                      {"elapsed_ms", elapsed()});
            co_return outcome::Failed{failure::Network{std::move(text_out)}};
        }
        // The answer's head came.
        body_sent = true;
        const AnswerHead& head = *waited.head;
        const std::uint16_t status = head.status;
        if (status >= 300 && status <= 399) {
            abort->store(true);
            HLOG_WARN(kUploadTarget,
                      "diagnostics: the report's address answered with a redirect, not followed (our server never "
                      "sends one: something is in the way)",
                      {"attempt", attempt}, {"host", host}, {"status", status},
                      {"to", redirect_shown(head.header("location"))}, {"elapsed_ms", elapsed()});
            co_return outcome::Failed{failure::Redirected{status}};
        }
        std::optional<std::uint64_t> server_time;
        if (auto v = head.header("x-halvern-server-time")) server_time = header_number(*v);
        std::optional<std::uint64_t> retry_after;
        if (auto v = head.header("retry-after")) retry_after = header_number(*v);
        // 4. the answer's body, within `stall_answer` from now
        std::string body;
        {
            auto answer_deadline = timers.after(stall_answer);
            auto event = co_await events->recv(answer_deadline);
            while (event && std::holds_alternative<AnswerHead>(*event)) event = co_await events->recv(answer_deadline);
            if (event) {
                auto end = std::get<ExchangeEnd>(std::move(*event));
                if (end.body_too_long) {
                    HLOG_DEBUG(kUploadTarget, "diagnostics: the answer's body did not come in time; the status stands",
                               {"status", status}, {"wait_s", whole_ms(stall_answer) / 1000});
                } else if (end.kind) {
                    HLOG_DEBUG(kUploadTarget,
                               fmt::format("diagnostics: the answer's body not read: {}: {}", kind_word(*end.kind),
                                           end.error),
                               {"status", status});
                } else {
                    body = std::move(end.body);
                }
            } else {
                abort->store(true);
                HLOG_DEBUG(kUploadTarget, "diagnostics: the answer's body did not come in time; the status stands",
                           {"status", status}, {"wait_s", whole_ms(stall_answer) / 1000});
            }
        }
        const std::uint64_t elapsed_ms = elapsed();
        ErrorBody error_body;
        if (status < 200 || status > 299) error_body = read_error_body(body);
        HLOG_INFO(kUploadTarget, "diagnostics: the server answered", {"attempt", attempt}, {"status", status},
                  {"code", error_body.error.value_or("-")}, {"message", error_body.message.value_or("-")},
                  {"retry_after_s", optional_number(retry_after)}, {"elapsed_ms", elapsed_ms});
        if (status == 401 && error_body.error == "clock_skew") {
            if (server_time && attempt == 1) {
                const std::uint64_t local = base::unix_ms_now(clock);
                const std::uint64_t server =
                    std::min<std::uint64_t>(*server_time, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
                skew = static_cast<std::int64_t>(server) - static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                               local, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
                HLOG_WARN(kUploadTarget,
                          "diagnostics: this PC's clock is off from the server's; signing again once with the server's time",
                          {"skew_ms", skew}, {"server_time", *server_time}, {"local_time", local});
                continue;
            }
            HLOG_WARN(kUploadTarget,
                      "diagnostics: report refused for the clock again (or without the server's time); not sent",
                      {"attempt", attempt}, {"server_time", optional_number(server_time)});
            co_return outcome::Failed{failure::ClockSkew{}};
        }
        if (status == 201) {
            std::string why;
            auto receipt = read_receipt(body, why);
            if (receipt) {
                HLOG_INFO(kUploadTarget, "diagnostics: report sent", {"report_id", receipt->report_id},
                          {"stored_bytes", receipt->bytes}, {"attempt", attempt});
            } else {
                HLOG_WARN(kUploadTarget, fmt::format("diagnostics: sent, but the receipt did not parse: {}", why),
                          {"body_bytes", body.size()});
            }
            co_return outcome::Sent{std::move(receipt)};
        }
        if (status == 413) {
            HLOG_WARN(kUploadTarget, "diagnostics: the server refused the report's size", {"body_bytes", total});
            co_return outcome::Failed{failure::TooLarge{}};
        }
        if (status == 429) {
            HLOG_INFO(kUploadTarget, "diagnostics: over the server's report budget; the owner is told to try later",
                      {"retry_after_s", optional_number(retry_after)});
            co_return outcome::TooOften{retry_after};
        }
        if (status == 503) {
            HLOG_WARN(kUploadTarget, "diagnostics: the server takes no reports now (off, or full)");
            co_return outcome::Failed{failure::Unavailable{}};
        }
        HLOG_WARN(kUploadTarget, "diagnostics: the server refused the report", {"status", status},
                  {"code", error_body.error.value_or("-")});
        co_return outcome::Failed{failure::Refused{status, error_body.error}};
    }
    co_return outcome::Failed{failure::ClockSkew{}};
}

}  // namespace halvern::app::diagnostics::upload

/*
 * Sends one report by POST on a blocking-pool thread and passes the answer back as events on a
 * channel. Building the client checks the User-Agent; starting an exchange queues a job that runs
 * the blocking client and feeds the channel through its hooks. The abort flag and the progress
 * counters are shared with the waiting side while the job runs, which is why they are atomics.
 */
#include "app/src/diagnostics/upload/http_client.hpp"

#include "app/src/ground/https_client/client.hpp"
#include "base/time.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::diagnostics::upload {

namespace {

// A failed send or an abort is blamed on the body only while part of it was still to be taken.
// With 60 of 100 bytes taken the result is Body; with all 100 taken it is Request.
ErrorKind kind_of(https::Fault fault, bool body_left) {
    switch (fault) {
        case https::Fault::TimedOut: return ErrorKind::Timeout;
        case https::Fault::Unresolved:
        case https::Fault::NoConnection: return ErrorKind::Connect;
        case https::Fault::Sending:
        case https::Fault::Aborted: return body_left ? ErrorKind::Body : ErrorKind::Request;
        default: return ErrorKind::Request;
    }
}

void run_exchange(const ClientSettings& settings, const ExchangeRequest& request,
                  base::rt::Sender<ExchangeEvent> events) {
    ExchangeEnd end;
    auto client = https::Client::build({.connect_limit = settings.connect_limit,
                                        .total_limit = settings.total_limit,
                                        .plain_http = kPlainHttp,
                                        .extra_ca_file = settings.extra_ca_file,
                                        .no_proxy = false,
                                        .connect_to = {}});
    // Without a client there is no head to report, so the receiver gets the end event alone.
    if (!client) {
        end.kind = ErrorKind::Request;
        end.error = std::move(client.error());
        (void)events.try_send(ExchangeEvent(std::move(end)));
        return;
    }
    https::Request post;
    post.method = https::Request::Method::Post;
    post.url = request.url;
    post.user_agent = settings.user_agent;
    post.headers.emplace_back("Content-Type", "application/zip");
    post.headers.insert(post.headers.end(), request.headers.begin(), request.headers.end());
    post.body = request.body;
    post.body_piece = kBodyPiece;

    std::uint64_t taken = 0;
    bool head_sent = false;
    bool body_too_long = false;
    std::string body;
    https::Hooks hooks;
    // Lets the exchange continue until the caller sets the abort flag.
    hooks.go_on = [&] { return !request.abort->load(); };
    // The local count later tells a body failure from a request failure, while the shared one
    // serves the stall watch. The time stored is in whole milliseconds since the upload started,
    // not a clock time.
    hooks.on_sent = [&](std::size_t n) {
        taken += n;
        request.progress->taken.fetch_add(n);
        request.progress->last_take_ms.store(base::whole_ms(request.clock->now() - request.progress->started));
    };
    hooks.on_head = [&](const https::Head& head) {
        AnswerHead answer;
        answer.status = static_cast<std::uint16_t>(head.status);
        // Names are lowered here because the lookup in AnswerHead compares them exactly.
        for (const auto& [name, value] : head.headers) answer.headers.emplace_back(i18n::ascii_lower(name), value);
        head_sent = true;
        (void)events.try_send(ExchangeEvent(std::move(answer)));
        return https::Step::Go;
    };
    hooks.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        // Tested before appending, so the kept body never passes the limit. With 65,000 bytes
        // held, a chunk of 1,000 stops the reading and none of that chunk is kept.
        if (body.size() + chunk.size() > kAnswerBodyMax) {
            body_too_long = true;  // a longer body is none of ours
            return https::Step::Stop;
        }
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return https::Step::Go;
    };
    // Blocks until the exchange is over. The hooks refer to locals of this function, so those must
    // stay alive until it returns.
    https::Ended ended = client->perform(post, hooks);
    end.body = std::move(body);
    end.body_too_long = body_too_long;
    end.aborted = request.abort->load();
    // Stopping at an overlong body is our own doing, so a fault reported after it is not passed on
    // as an error. The end then has no kind but has body_too_long set, and a reader has to look at
    // both.
    if (ended.fault != https::Fault::None && !(head_sent && body_too_long)) {
        end.kind = kind_of(ended.fault, taken < request.body->size());
        end.error = std::move(ended.error);
    }
    (void)events.try_send(ExchangeEvent(std::move(end)));
}

}  // namespace

// Expects the name in lower case and returns a copy of the first match.
std::optional<std::string> AnswerHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

std::optional<base::rt::Receiver<ExchangeEvent>> ReportHttpClient::start(ExchangeRequest request) const {
    auto [tx, rx] = base::rt::unbounded_channel<ExchangeEvent>();
    // The job owns the request and its own copy of the settings, so this client need not outlive
    // it. The sender moves on into run_exchange and dies when that returns, which closes the
    // channel; the lambda is mutable to allow that move.
    bool queued = pool_->submit([settings = settings_, request = std::move(request), tx = std::move(tx)]() mutable {
        run_exchange(settings, request, std::move(tx));
    });
    if (!queued) return std::nullopt;
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
}

std::expected<ReportHttpClient, std::string> build_report_client(ClientSettings settings,
                                                                  base::rt::BlockingPool& pool,
                                                                  base::rt::Timers& timers) {
    if (!https::header_value_allowed(settings.user_agent)) {
        return std::unexpected(std::string("HTTP client not built: the User-Agent holds a control character"));
    }
    return ReportHttpClient(std::move(settings), pool, timers);
}

}  // namespace halvern::app::diagnostics::upload

/*
 * Runs one GET across its redirects and shows the caller just the response that finally answers.
 * build_update_client binds an HTTPS client to a redirect rule, a total limit and the timers;
 * `get` then loops, one exchange per address, with wrapper hooks that keep redirect responses from
 * the caller's hooks. Each redirect target passes update_redirect_policy before it is requested.
 * Read and total limits, refusals and transport faults come back as errors, while a hook's stop or
 * the caller's deadline is a normal end.
 */
#include "app/src/updater/fetch/http_client.hpp"

#include <fmt/format.h>

#include "app/src/ground/https_client/client.hpp"
#include "app/src/updater/fetch/log_target.hpp"
#include "app/src/updater/fetch/text_cut.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::updater::fetch {

namespace rt = base::rt;

namespace {

constexpr std::size_t kShownAddress = 2048;

// Other 3xx codes, such as 304, are not followed and reach the caller's hooks as ordinary answers.
bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// A code missing from the table keeps its number and is marked as unknown, so the text is never
// empty.
std::string status_text(unsigned status) {
    std::string_view reason;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 425: reason = "Too Early"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: return fmt::format("{} <unknown status code>", status);
    }
    return fmt::format("{} {}", status, reason);
}

https::PlainHttp plain_http(const FetchSettings& settings) {
    return settings.allow_local_http ? https::PlainHttp::ToThisMachine : https::PlainHttp::Refused;
}

std::optional<std::string> update_redirect_policy(const RedirectRule& rule, const Url& target, std::size_t hop) {
    std::string to = cut_text(target.href(), kShownAddress);
    // The first redirect has hop 1. Hop 9 still goes on to the address check and hop 10 is refused
    // here, so an exchange follows at most nine redirects and requests at most ten addresses.
    if (hop >= kMaxRedirectHop) {
        HLOG_DEBUG(kTarget, fmt::format("update: {} redirect refused, more than {}", rule.label, kMaxRedirectHop),
                   {"to", to}, {"hop", hop});
        return fmt::format("more than {} redirects", kMaxRedirectHop);
    }
    if (auto refusal = rule.check(target, rule.settings)) {
        std::string text = fmt::format("redirect refused: {}", *refusal);
        HLOG_DEBUG(kTarget, "update: " + text, {"to", to}, {"hop", hop});
        return text;
    }
    HLOG_DEBUG(kTarget, fmt::format("update: {} redirect followed", rule.label), {"to", to}, {"hop", hop});
    return std::nullopt;
}

// ---------------------------------------------------------------------------

struct UpdateClient::Impl {
    https::Client client;
    RedirectRule rule;
    std::chrono::milliseconds total{0};
    // Borrowed, so the timers must outlive the client; `get` dereferences the pointer without a
    // test.
    rt::Timers* timers = nullptr;
};

// The moves and the destructor are defined here because unique_ptr can delete Impl only where that
// type is complete. A moved-from client has no Impl, so `get` must not be called on it.
UpdateClient::UpdateClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;
UpdateClient::~UpdateClient() = default;

base::Result<UpdateClient> build_update_client(const FetchSettings& settings, std::chrono::milliseconds total_timeout,
                                               std::string label, AddressCheck check, rt::Timers& timers) {
    // The total limit is ours (`get`), so that the caller's own limit, when
    // it falls due first or together, is the one that ends the exchange.
    auto client = https::Client::build(
        {.connect_limit = settings.connect_timeout,
         .total_limit = std::nullopt,
         .plain_http = plain_http(settings),
         .extra_ca_file = settings.transport.extra_ca_file,
         .no_proxy = settings.no_proxy,
         .connect_to = settings.transport.connect_to});
    if (!client) return base::fail(fmt::format("the HTTP client not built: {}", client.error()));
    // The total limit is stored as a duration and not started, so time between building the client
    // and calling `get` does not count.
    return UpdateClient(std::unique_ptr<UpdateClient::Impl>(new UpdateClient::Impl{
        std::move(*client), RedirectRule{settings, std::move(label), std::move(check)}, total_timeout, &timers}));
}

// The client is used by reference throughout, so it must stay alive until the awaitable ends. The
// strings and hooks are taken by value and live in the coroutine frame.
rt::Awaitable<base::Result<ExchangeEnd>> UpdateClient::get(const Url& url, std::string user_agent, std::string accept,
                                                           ExchangeHooks hooks, rt::Deadline limit) {
    Impl& impl = *impl_;
    rt::Timers& timers = *impl.timers;
    // Kept from the start, so that an error after redirects still names the address the caller
    // asked for.
    const std::string first_url = url.href();
    auto failure = [&](std::string text) {
        return base::Result<ExchangeEnd>(
            std::unexpected(base::Error(std::move(text)).context(fmt::format("the request to {} failed", first_url))));
    };

    https::Request request;
    // One request object serves all hops; a redirect replaces just its url, so User-Agent and
    // Accept go to every address.
    request.url = url;
    request.user_agent = std::move(user_agent);
    request.headers.emplace_back("Accept", std::move(accept));
    // A redirect's head and body are not the answer: the hooks see only the
    // hop that answers.
    bool redirect_hop = false;
    https::Hooks hop_hooks;
    hop_hooks.on_head = [&](const https::Head& head) {
        // A 302 without a Location header cannot be followed, so it counts as the answer and the
        // caller's hook sees it.
        redirect_hop = redirect_status(head.status) && head.header("Location");
        // Stopping here would end the exchange with the Stopped fault, and the loop would return
        // before following the redirect.
        if (redirect_hop) return https::Step::Go;
        ResponseHead answer;
        answer.status = head.status;
        answer.status_text = status_text(head.status);
        answer.content_length = head.header("Content-Length");
        answer.url = head.url;
        auto parsed = parse_url(answer.url);
        answer.host = parsed && !parsed->host().empty() ? parsed->host() : "-";
        return hooks.on_head(answer) == BodyStep::Stop ? https::Step::Stop : https::Step::Go;
    };
    hop_hooks.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        if (redirect_hop) return https::Step::Go;
        return hooks.on_chunk(chunk) == BodyStep::Stop ? https::Step::Stop : https::Step::Go;
    };
    const auto read_limit = impl.rule.settings.read_timeout;
    // The total deadline is fixed once, before the loop, so all hops share it: with a total of 60
    // s and 20 s spent on the first hop, 40 s remain for the rest.
    const https::Limits limits{&timers, read_limit, timers.after(impl.total), limit};

    // The loop has no end condition of its own; the hop limit in update_redirect_policy bounds it.
    for (std::size_t hop = 1;; ++hop) {
        // Cleared for each hop, so that the flag describes this response and not the one before.
        redirect_hop = false;
        https::Ended end = co_await impl.client.exchange(request, hop_hooks, limits);
        switch (end.fault) {
            case https::Fault::None: break;
            // A Stop is no error and carries no reason, so a caller whose hook stops has to keep
            // the reason itself.
            case https::Fault::Stopped: co_return ExchangeEnd::Stopped;
            case https::Fault::CallerLimit: co_return ExchangeEnd::Limit;
            case https::Fault::ReadLimit:
                co_return failure(fmt::format("operation timed out: nothing read for {} ms", read_limit.count()));
            case https::Fault::TotalLimit:
                co_return failure(
                    fmt::format("operation timed out: the exchange took more than {} ms", impl.total.count()));
            default: co_return failure(std::move(end.error));
        }
        if (!redirect_hop) co_return ExchangeEnd::Complete;
        if (!end.redirect_url) co_return failure("the redirect names no address that can be followed");
        auto target = parse_url(*end.redirect_url);
        if (!target) co_return failure(fmt::format("the redirect's address is not a URL ({})", target.error()));
        // Judged before the request is changed, so a refused address is never requested.
        if (auto refused = update_redirect_policy(impl.rule, *target, hop)) co_return failure(*refused);
        request.url = std::move(*target);
    }
}

}  // namespace halvern::app::updater::fetch

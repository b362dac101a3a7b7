#include "app/src/updater/fetch/http_client.hpp"

#include <curl/curl.h>

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "app/src/updater/fetch/log_target.hpp"
#include "app/src/updater/fetch/text_cut.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::updater::fetch {

namespace asio = boost::asio;
namespace rt = base::rt;

namespace {

constexpr std::size_t kShownAddress = 2048;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && i18n::ascii_lower(a) == i18n::ascii_lower(b);
}

}  // namespace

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

std::optional<std::string> update_redirect_policy(const RedirectRule& rule, const Url& target, std::size_t hop) {
    std::string to = cut_text(target.href(), kShownAddress);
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

// CURL and CURLM are both void: one deleter each.
struct EasyFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiFree {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct ListFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

struct UpdateClient::Impl {
    std::unique_ptr<CURL, EasyFree> easy;
    std::unique_ptr<curl_slist, ListFree> connect_to;
    RedirectRule rule;
    std::chrono::milliseconds total{0};
};

UpdateClient::UpdateClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;
UpdateClient::~UpdateClient() = default;

base::Result<UpdateClient> build_update_client(const FetchSettings& settings, std::chrono::milliseconds total_timeout,
                                               std::string label, AddressCheck check) {
    init_curl_once();
    auto impl = std::make_unique<UpdateClient::Impl>();
    impl->easy.reset(curl_easy_init());
    if (!impl->easy) return base::fail("the HTTP client not built: curl_easy_init failed");
    impl->rule = RedirectRule{settings, std::move(label), std::move(check)};
    impl->total = total_timeout;
    CURL* e = impl->easy.get();
    std::string failed;
    auto set = [&](CURLoption option, auto value, const char* name) {
        if (!failed.empty()) return;
        CURLcode rc = curl_easy_setopt(e, option, value);
        if (rc != CURLE_OK) failed = fmt::format("{}: {}", name, curl_easy_strerror(rc));
    };
    const char* protocols = settings.allow_local_http ? "http,https" : "https";
    set(CURLOPT_PROTOCOLS_STR, protocols, "protocols");
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols, "redirect protocols");
    set(CURLOPT_FOLLOWLOCATION, 0L, "redirects");
    set(CURLOPT_NOSIGNAL, 1L, "signals");
    // A proxy's answer to CONNECT is not the server's response.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "proxy headers");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()), "connect limit");
    set(CURLOPT_BUFFERSIZE, 256L * 1024L, "buffer size");
    if (settings.no_proxy) {
        set(CURLOPT_PROXY, "", "proxy");
        set(CURLOPT_NOPROXY, "*", "no proxy");
    }
    if (!settings.transport.connect_to.empty()) {
        curl_slist* list = nullptr;
        for (const auto& entry : settings.transport.connect_to) list = curl_slist_append(list, entry.c_str());
        impl->connect_to.reset(list);
        set(CURLOPT_CONNECT_TO, list, "connect to");
    }
    if (settings.transport.extra_ca_file) {
        set(CURLOPT_CAINFO, settings.transport.extra_ca_file->c_str(), "CA file");
        set(CURLOPT_CAPATH, "/etc/ssl/certs", "CA folder");
    }
    if (!failed.empty()) return base::fail(fmt::format("the HTTP client not built: {}", failed));
    return UpdateClient(std::move(impl));
}

namespace {

// One readiness of a socket that curl watches.
struct Ready {
    curl_socket_t socket;
    int flags;
};

struct Watch {
    explicit Watch(const rt::Executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
};

// The state of one exchange while it runs, shared with curl's callbacks.
struct Exchange {
    Exchange(const rt::Executor& ex, CURL* e) : executor(ex), easy(e) {
        auto [tx, rx] = rt::unbounded_channel<Ready>();
        ready_tx.emplace(std::move(tx));
        ready_rx.emplace(std::move(rx));
    }
    ~Exchange() {
        for (auto& [socket, watch] : watches) forget(*watch);
        if (multi) {
            curl_multi_remove_handle(multi.get(), easy);
            multi.reset();
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, nullptr);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, nullptr);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    }

    static void forget(Watch& watch) {
        watch.gone = true;
        boost::system::error_code ignored;
        watch.descriptor.cancel(ignored);
        (void)watch.descriptor.release();
    }

    rt::Executor executor;
    CURL* easy;
    std::unique_ptr<CURLM, MultiFree> multi;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::optional<base::Instant> curl_due;
    std::optional<rt::Sender<Ready>> ready_tx;
    std::optional<rt::Receiver<Ready>> ready_rx;
    char errors[CURL_ERROR_SIZE] = {};

    ExchangeHooks* hooks = nullptr;
    base::Instant last_bytes{};
    // The hop being received.
    bool headers_done = false;
    bool redirect_hop = false;
    bool stopped = false;
    std::vector<std::pair<std::string, std::string>> headers;

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (iequals(n, name)) return v;
        }
        return std::nullopt;
    }

    void arm() {
        for (auto& [socket, watch] : watches) {
            auto w = watch;
            curl_socket_t s = socket;
            if ((w->want & CURL_POLL_IN) && !w->reading) {
                w->reading = true;
                w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                         [w, s, tx = *ready_tx](const boost::system::error_code& ec) mutable {
                                             w->reading = false;
                                             if (!ec && !w->gone) (void)tx.try_send(Ready{s, CURL_CSELECT_IN});
                                         });
            }
            if ((w->want & CURL_POLL_OUT) && !w->writing) {
                w->writing = true;
                w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                         [w, s, tx = *ready_tx](const boost::system::error_code& ec) mutable {
                                             w->writing = false;
                                             if (!ec && !w->gone) (void)tx.try_send(Ready{s, CURL_CSELECT_OUT});
                                         });
            }
        }
    }

    void act(curl_socket_t socket, int flags) {
        int running = 0;
        curl_multi_socket_action(multi.get(), socket, flags, &running);
    }

    // The transfer's end, when it has ended.
    std::optional<CURLcode> done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
        }
        return std::nullopt;
    }
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* ex = static_cast<Exchange*>(user);
    auto found = ex->watches.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (found != ex->watches.end()) {
            Exchange::forget(*found->second);
            ex->watches.erase(found);
        }
        return 0;
    }
    if (found == ex->watches.end()) {
        auto watch = std::make_shared<Watch>(ex->executor);
        boost::system::error_code ec;
        watch->descriptor.assign(s, ec);
        if (ec) return -1;
        found = ex->watches.emplace(s, std::move(watch)).first;
    }
    found->second->want = what;
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (timeout_ms < 0) {
        ex->curl_due.reset();
    } else {
        ex->curl_due = base::system_clock().now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t bytes = size * n;
    ex->last_bytes = base::system_clock().now();
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        ex->headers.clear();
        return bytes;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            ex->headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(i18n::trim_unicode(line.substr(colon + 1))));
        }
        return bytes;
    }
    // The end of a response's headers.
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return bytes;
    ex->headers_done = true;
    if (redirect_status(status) && ex->header("Location")) {
        ex->redirect_hop = true;
        return bytes;
    }
    ResponseHead head;
    head.status = static_cast<unsigned>(status);
    head.status_text = status_text(head.status);
    head.content_length = ex->header("Content-Length");
    char* url = nullptr;
    curl_easy_getinfo(ex->easy, CURLINFO_EFFECTIVE_URL, &url);
    head.url = url ? url : "";
    auto parsed = parse_url(head.url);
    head.host = parsed && !parsed->host().empty() ? parsed->host() : "-";
    if (ex->hooks->on_head(head) == BodyStep::Stop) {
        ex->stopped = true;
        return 0;
    }
    return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t bytes = size * n;
    ex->last_bytes = base::system_clock().now();
    if (ex->redirect_hop || bytes == 0) return bytes;  // a redirect's body is not the answer
    auto step = ex->hooks->on_chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), bytes));
    if (step == BodyStep::Stop) {
        ex->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

enum class Wake { Socket, CurlTimer, ReadLimit, TotalLimit, CallerLimit };
struct Woken {
    Wake why;
    Ready ready{};
};

}  // namespace

rt::Awaitable<base::Result<ExchangeEnd>> UpdateClient::get(const Url& url, std::string user_agent, std::string accept,
                                                           ExchangeHooks hooks, rt::Deadline limit) {
    Impl& impl = *impl_;
    CURL* easy = impl.easy.get();
    const rt::Executor executor = co_await asio::this_coro::executor;
    const auto started = base::system_clock().now();
    const std::string first_url = url.href();
    auto failure = [&](std::string text) {
        return base::Result<ExchangeEnd>(
            std::unexpected(base::Error(std::move(text)).context(fmt::format("the request to {} failed", first_url))));
    };

    std::unique_ptr<curl_slist, ListFree> request_headers(
        curl_slist_append(nullptr, ("Accept: " + accept).c_str()));
    // Declared after the header list: its end unhooks the handle first.
    Exchange ex(executor, easy);
    ex.hooks = &hooks;
    ex.multi.reset(curl_multi_init());
    if (!ex.multi) co_return failure("curl_multi_init failed");
    curl_multi_setopt(ex.multi.get(), CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(ex.multi.get(), CURLMOPT_SOCKETDATA, &ex);
    curl_multi_setopt(ex.multi.get(), CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(ex.multi.get(), CURLMOPT_TIMERDATA, &ex);

    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.errors);

    const auto read_limit = impl.rule.settings.read_timeout;
    const rt::Deadline total_deadline{started + impl.total, nullptr};
    std::string current = first_url;
    std::size_t hop = 1;

    auto start_hop = [&]() -> bool {
        ex.headers_done = false;
        ex.redirect_hop = false;
        ex.headers.clear();
        ex.errors[0] = '\0';
        ex.last_bytes = base::system_clock().now();
        curl_easy_setopt(easy, CURLOPT_URL, current.c_str());
        // The total limit is ours (below), so that the caller's own limit,
        // when it falls due first or together, is the one that ends it.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
        return curl_multi_add_handle(ex.multi.get(), easy) == CURLM_OK;
    };
    if (!start_hop()) co_return failure("the transfer could not start");

    for (;;) {
        // Let curl act on what is due, then see whether the hop ended.
        while (auto r = ex.ready_rx->try_recv()) {
            if (ex.watches.count(r->socket)) ex.act(r->socket, r->flags);
        }
        if (ex.curl_due && base::system_clock().now() >= *ex.curl_due) {
            ex.curl_due.reset();
            ex.act(CURL_SOCKET_TIMEOUT, 0);
        }
        if (auto rc = ex.done()) {
            curl_multi_remove_handle(ex.multi.get(), easy);
            if (ex.stopped) co_return ExchangeEnd::Stopped;
            if (*rc != CURLE_OK) {
                // A connect limit that ends once the caller's limit has passed counts as the caller's.
                if (*rc == CURLE_OPERATION_TIMEDOUT && !limit.is_never() && limit.passed()) {
                    co_return ExchangeEnd::Limit;
                }
                co_return failure(ex.errors[0] ? std::string(ex.errors) : std::string(curl_easy_strerror(*rc)));
            }
            if (!ex.redirect_hop) co_return ExchangeEnd::Complete;
            char* next = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
            if (!next) co_return failure("the redirect names no address that can be followed");
            auto target = parse_url(next);
            if (!target) {
                co_return failure(fmt::format("the redirect's address is not a URL ({})", target.error()));
            }
            if (auto refused = update_redirect_policy(impl.rule, *target, hop)) co_return failure(*refused);
            current = target->href();
            ++hop;
            if (!start_hop()) co_return failure("the transfer could not start");
            continue;
        }
        ex.arm();
        const rt::Deadline curl_deadline =
            ex.curl_due ? rt::Deadline{*ex.curl_due, nullptr} : rt::Deadline::never();
        const rt::Deadline read_deadline{ex.last_bytes + read_limit, nullptr};
        Woken woken = co_await rt::select<Woken>(
            rt::on(*ex.ready_rx, [](std::optional<Ready> r) { return Woken{Wake::Socket, r.value_or(Ready{})}; }),
            rt::on(curl_deadline, [](base::Instant) { return Woken{Wake::CurlTimer}; }),
            rt::on(read_deadline, [](base::Instant) { return Woken{Wake::ReadLimit}; }),
            rt::on(total_deadline, [](base::Instant) { return Woken{Wake::TotalLimit}; }),
            rt::on(limit, [](base::Instant) { return Woken{Wake::CallerLimit}; }));
        switch (woken.why) {
            case Wake::Socket:
                if (ex.watches.count(woken.ready.socket)) ex.act(woken.ready.socket, woken.ready.flags);
                break;
            case Wake::CurlTimer:
                if (!limit.is_never() && limit.passed()) co_return ExchangeEnd::Limit;
                ex.curl_due.reset();
                ex.act(CURL_SOCKET_TIMEOUT, 0);
                break;
            case Wake::ReadLimit:
                if (base::system_clock().now() - ex.last_bytes >= read_limit) {
                    co_return failure(fmt::format("operation timed out: nothing read for {} ms", read_limit.count()));
                }
                break;
            case Wake::TotalLimit:
                if (!limit.is_never() && limit.passed()) co_return ExchangeEnd::Limit;
                co_return failure(fmt::format("operation timed out: the exchange took more than {} ms",
                                              impl.total.count()));
            case Wake::CallerLimit:
                co_return ExchangeEnd::Limit;
        }
    }
}

}  // namespace halvern::app::updater::fetch

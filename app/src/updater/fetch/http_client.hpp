#pragma once
// The updater's side of the program's HTTPS client: one exchange (a GET
// with its redirects) driven on the calling task through the client's async
// face, so that each chunk of the body reaches the caller's hooks as it is
// received, on the caller's task, and is copied only by the caller.
//
// What the updater adds to what the client does for every request: plain
// http as well (to this machine) only with `allow_local_http`, the proxy
// variables curl reads unless `no_proxy`, a read limit (no bytes for that
// long ends the exchange) and a total limit over the whole exchange, both on
// the clock of the timers given, and its own redirect policy: each redirect
// target is judged by `update_redirect_policy` with the exchange's address
// check, and at most 9 are followed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/src/ground/https_client/address_rule.hpp"
#include "app/src/updater/fetch/settings.hpp"
#include "app/src/updater/fetch/url.hpp"
#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::app::updater::fetch {

// The client's plain-http setting for these settings: to this machine only
// with `allow_local_http`, else none.
[[nodiscard]] https::PlainHttp plain_http(const FetchSettings& settings);

// The address rule of an exchange: nothing when the address may be asked,
// else the refusal text.
using AddressCheck = std::function<std::optional<std::string>(const Url&, const FetchSettings&)>;

// What `update_redirect_policy` judges with.
struct RedirectRule {
    FetchSettings settings;
    std::string label;  // "the manifest's", "the exe's"
    AddressCheck check;
};

inline constexpr std::size_t kMaxRedirectHop = 10;

// One redirect the server asks for: `hop` is how many addresses the exchange
// has requested so far (1 at the first redirect). Follow (nothing), or the
// exchange's error text: "more than 10 redirects", "redirect refused: {}".
[[nodiscard]] std::optional<std::string> update_redirect_policy(const RedirectRule& rule, const Url& target,
                                                                std::size_t hop);

// The final response's head, after the redirects.
struct ResponseHead {
    unsigned status = 0;
    std::string status_text;                    // "404 Not Found"
    std::optional<std::string> content_length;  // the header's value as sent
    std::string url;                            // the address that answered
    std::string host;                           // its host, "-" without one
};

enum class BodyStep { Go, Stop };

struct ExchangeHooks {
    // Not an aggregate: it is passed into a coroutine (see base/runtime/async.hpp).
    ExchangeHooks() = default;
    // The final response's head, once. Stop ends the exchange before its body.
    std::function<BodyStep(const ResponseHead&)> on_head;
    // Each chunk of the body, in order. Stop ends the exchange; the chunk is
    // not taken.
    std::function<BodyStep(std::span<const std::uint8_t>)> on_chunk;
};

enum class ExchangeEnd {
    Complete,  // the body ended
    Stopped,   // a hook said Stop
    Limit,     // the caller's deadline came first; the transfer was dropped
};

class UpdateClient {
public:
    UpdateClient(UpdateClient&&) noexcept;
    UpdateClient& operator=(UpdateClient&&) noexcept;
    ~UpdateClient();

    // A GET of `url` with these User-Agent and Accept headers. A failed
    // exchange (connection, TLS, a refused redirect, a time limit, a read
    // error) is an error: the library's text under "the request to {url}
    // failed". Runs on the calling task; `limit` is the caller's own race.
    base::rt::Awaitable<base::Result<ExchangeEnd>> get(const Url& url, std::string user_agent, std::string accept,
                                                       ExchangeHooks hooks,
                                                       base::rt::Deadline limit = base::rt::Deadline::never());

private:
    friend base::Result<UpdateClient> build_update_client(const FetchSettings&, std::chrono::milliseconds,
                                                          std::string, AddressCheck, base::rt::Timers&);
    struct Impl;
    explicit UpdateClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A client for one exchange: the settings, the total limit of the exchange,
// the label of its addresses in the redirect policy's lines, the address
// check applied to every redirect target and the timers whose clock the
// read and total limits run on. Fails with the library's error.
[[nodiscard]] base::Result<UpdateClient> build_update_client(
    const FetchSettings& settings, std::chrono::milliseconds total_timeout, std::string label, AddressCheck check,
    base::rt::Timers& timers = base::rt::system_timers());

// "404 Not Found": the status code and its reason phrase.
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace halvern::app::updater::fetch

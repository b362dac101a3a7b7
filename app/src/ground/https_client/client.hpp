#pragma once
// The program's one HTTPS client (libcurl), for the update manifest and
// package, the diagnostics upload and the start-failure report. One client
// is one connection's worth of state for one caller: build it, then send
// one request after the other through either face:
// - `perform` blocks the calling thread (a blocking-pool job, a thread of
//   its own) until the exchange ends, under curl's own total limit;
// - `exchange` runs on the calling task: libcurl's multi interface is
//   driven from the task's strand, so every hook runs on that task, and the
//   read and total limits are deadlines of the caller's clock.
//
// What every request gets, whoever sends it: the address rule
// (address_rule.hpp), certificate checks on, the system's roots (and a
// development build's test CA when one is given), no redirect followed
// (the caller sees the redirect and decides), no wait for "100 Continue",
// no Accept-Encoding (sizes count the body as sent), a proxy's answer to
// CONNECT kept out of the answer's head, a connect limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/ground/https_client/address_rule.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"
#include "base/url/url.hpp"

namespace halvern::app::https {

struct ClientSettings {
    std::chrono::milliseconds connect_limit{10'000};
    // curl's limit on each whole exchange, from connecting to the answer's
    // last byte; none for callers that keep their own (`Limits`).
    std::optional<std::chrono::milliseconds> total_limit;
    PlainHttp plain_http = PlainHttp::Refused;
    // A PEM file of certificates trusted besides the system's roots: the
    // stand-in backend's CA in a development build or a test.
    std::optional<std::string> extra_ca_file;
    // No proxy at all, the proxy variables curl reads included.
    bool no_proxy = false;
    // "host:443:127.0.0.1:port" entries (curl's CONNECT_TO form): tests
    // route the service's hosts to their stand-in servers.
    std::vector<std::string> connect_to;
};

struct Request {
    // Not an aggregate: it is passed into a coroutine (see base/runtime/async.hpp).
    Request() = default;
    enum class Method { Get, Post };
    Method method = Method::Get;
    base::url::Url url;  // what is sent is its normal form
    std::string user_agent;
    std::vector<std::pair<std::string, std::string>> headers;
    // A POST's body, sent as it is (Content-Length): in pieces of at most
    // `body_piece` bytes when a hook counts it (`on_sent`) or may stop it
    // (`go_on`), else handed to the library whole.
    std::shared_ptr<const std::string> body;
    std::size_t body_piece = 65'536;
};

// The head of the answer, after any interim (1xx) answer.
struct Head {
    unsigned status = 0;
    // Names as sent, values without the blanks around them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;  // the address that answered
    // The first header of that name, in any case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

enum class Step { Go, Stop };

struct Hooks {
    Hooks() = default;
    // The head, once. Stop ends the exchange before its body.
    std::function<Step(const Head&)> on_head;
    // Each chunk of the body, in order. Stop ends the exchange; the chunk
    // is not taken.
    std::function<Step(std::span<const std::uint8_t>)> on_chunk;
    // The bytes of the request's body the client has just taken.
    std::function<void(std::size_t)> on_sent;
    // Asked while the exchange runs (the blocking face); false aborts it.
    std::function<bool()> go_on;
};

enum class Fault {
    None,          // the answer came whole
    NotBuilt,      // nothing was sent: the address rule, a header, a malformed address
    Unresolved,    // the server's or the proxy's name did not resolve
    NoConnection,  // refused, or the TLS handshake or the certificate failed
    TimedOut,      // curl's connect or total limit ran out
    Sending,       // the request or its body could not be sent
    Aborted,       // `go_on` said no
    Stopped,       // a hook said Stop
    Decoding,      // the answer's content encoding was broken
    Other,         // any other failure while the answer came
    // The async face's own limits.
    ReadLimit,     // nothing received for the read limit
    TotalLimit,    // the whole exchange took longer than its deadline
    CallerLimit,   // the caller's deadline came first (or together)
};

struct Ended {
    Fault fault = Fault::None;
    // The library's text of the failure (or the client's own refusal).
    std::string error;
    // The last status received (an interim one too), 0 before any.
    unsigned status = 0;
    // A connection was made.
    bool connected = false;
    // Where a redirect answer points, resolved against the request.
    std::optional<std::string> redirect_url;
};

// The async face's limits. The read limit runs on `timers`' clock; the two
// deadlines carry their own.
struct Limits {
    base::rt::Timers* timers = nullptr;  // null: the system's
    std::optional<std::chrono::milliseconds> read;
    base::rt::Deadline total = base::rt::Deadline::never();
    base::rt::Deadline caller = base::rt::Deadline::never();
};

class Client {
public:
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // The library's text when the client cannot be made.
    [[nodiscard]] static std::expected<Client, std::string> build(ClientSettings settings);

    [[nodiscard]] Ended perform(const Request& request, Hooks& hooks);
    // The request and hooks are borrowed until the exchange ends.
    [[nodiscard]] base::rt::Awaitable<Ended> exchange(const Request& request, Hooks& hooks, Limits limits);

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::app::https

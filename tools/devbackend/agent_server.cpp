#include "tools/devbackend/agent_server.hpp"

#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "protocol/report_upload.hpp"
#include "tools/devbackend/log_target.hpp"
#include "tools/devbackend/port_taken.hpp"
#include "tools/devbackend/report_serve.hpp"
#include "tools/devbackend/test_pki.hpp"
#include "tools/devbackend/unix_time.hpp"

namespace halvern::devbackend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// Every kind an agent may send; anything else is answered `bad_message`.
constexpr std::string_view kAgentKinds[] = {
    "agent_hello",    "agent_auth",     "request_pairing", "pairing_cancel",        "pair_response", "device_name",
    "session_nonces", "key_mode",       "grant_token",     "party_ack",             "party_state",   "unbind",
    "owner_request",  "owner_request_cancel", "sdp",       "ice",                   "session_end",   "session_stats",
    "pong",           "agent_goodbye",  "agent_event",     "secure_desktop_ongoing"};

bool known_kind(std::string_view kind) {
    for (auto k : kAgentKinds)
        if (k == kind) return true;
    return false;
}

std::array<std::uint8_t, 32> random_nonce() {
    std::array<std::uint8_t, 32> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw std::runtime_error("no random bytes");
    return nonce;
}

using Stream = websocket::stream<beast::ssl_stream<tcp::socket>>;

struct Conn {
    Conn(std::uint64_t id, tcp::socket socket, asio::ssl::context& tls) : id(id), ws(std::move(socket), tls) {}
    std::uint64_t id;
    Stream ws;
    std::deque<std::string> out;
    bool writing = false;
    bool stalled = false;
    bool closed = false;
    bool authenticated = false;
    std::optional<std::uint16_t> close_after;  // a close frame once the queue is written
    std::string close_reason;
    std::string device_id;
    std::uint64_t pings = 0;
    std::uint64_t pongs = 0;
};

}  // namespace

std::string AgentFrame::kind() const {
    if (!json.is_object()) return "-";
    auto it = json.find("type");
    if (it == json.end() || !it->is_string()) return "-";
    return it->get<std::string>();
}

struct AgentServer::Impl {
    explicit Impl(ServerOptions o) : options(std::move(o)), ready(options.ready) {
        pki = make_test_pki({"IP:127.0.0.1", "DNS:localhost"}, "halvern devbackend");
        tls.use_certificate_chain(asio::buffer(pki.cert_pem));
        tls.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
    }

    ServerOptions options;
    TestPki pki;
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    // Shared with the callers' threads, under `mutex`.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<AgentFrame> inbox;
    std::vector<AgentFrame> all;
    int accepted = 0;
    int authenticated = 0;
    int open = 0;
    std::map<std::string, SessionRecord, std::less<>> sessions;
    PairingCodes pairing_codes;
    std::set<std::string, std::less<>> online;
    DeviceFrameHook device_hook;
    DevicePresenceHook presence_hook;

    // The server thread's alone.
    std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
    std::shared_ptr<Conn> latest;
    std::map<std::string, std::weak_ptr<Conn>, std::less<>> devices;
    KeyBook keys;
    std::shared_ptr<ReportDesk> reports = std::make_shared<ReportDesk>();
    ReadyConfig ready;
    std::optional<std::pair<std::string, std::string>> refuse_next;
    bool mute = false;
    std::uint64_t next_id = 1;

    // Runs `f` on the server thread and gives its value.
    template <class F>
    auto on_io(F f) -> decltype(f()) {
        using R = decltype(f());
        std::promise<R> done;
        auto got = done.get_future();
        asio::post(io, [&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    done.set_value();
                } else {
                    done.set_value(f());
                }
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        return got.get();
    }

    void open_acceptor() {
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
        acceptor.emplace(io);
        acceptor->open(at.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        try {
            bind_and_listen(*acceptor, at);
        } catch (const PortTaken&) {
            acceptor.reset();
            throw;
        }
        port = acceptor->local_endpoint().port();
        asio::co_spawn(io, accept_loop(&*acceptor), asio::detached);
    }

    awaitable<void> accept_loop(tcp::acceptor* a) {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await a->async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            auto conn = std::make_shared<Conn>(next_id++, std::move(socket), tls);
            asio::co_spawn(io, serve(conn), asio::detached);
        }
    }

    void enqueue(const std::shared_ptr<Conn>& conn, std::string text) {
        if (conn->closed) return;
        conn->out.push_back(std::move(text));
        kick(conn);
    }

    void close_with(const std::shared_ptr<Conn>& conn, std::uint16_t code, std::string reason) {
        conn->close_after = code;
        conn->close_reason = std::move(reason);
        kick(conn);
    }

    void kick(const std::shared_ptr<Conn>& conn) {
        if (conn->writing || conn->stalled || conn->closed) return;
        conn->writing = true;
        asio::co_spawn(io, write_loop(conn), asio::detached);
    }

    awaitable<void> write_loop(std::shared_ptr<Conn> conn) {
        error_code ec;
        while (!conn->out.empty() && !conn->stalled && !conn->closed) {
            std::string text = std::move(conn->out.front());
            conn->out.pop_front();
            conn->ws.text(true);
            co_await conn->ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                conn->closed = true;
                break;
            }
        }
        if (!conn->closed && !conn->stalled && conn->out.empty() && conn->close_after) {
            const auto code = static_cast<websocket::close_code>(*conn->close_after);
            conn->close_after.reset();
            co_await conn->ws.async_close(websocket::close_reason(code, conn->close_reason),
                                          asio::redirect_error(use_awaitable, ec));
        }
        conn->writing = false;
        if (!conn->out.empty() || conn->close_after) kick(conn);
    }

    void hard_close(const std::shared_ptr<Conn>& conn, bool with_reset) {
        auto& socket = beast::get_lowest_layer(conn->ws);
        error_code ignored;
        if (with_reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        else socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        conn->closed = true;
    }

    awaitable<void> pinger(std::shared_ptr<Conn> conn, std::chrono::milliseconds every) {
        asio::steady_timer timer(io);
        for (;;) {
            timer.expires_after(every);
            error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (ec || conn->closed) co_return;
            if (conn->pings > conn->pongs) {
                HLOG_WARN(kTarget, "devbackend: the agent did not answer the last ping", {"connection", conn->id},
                          {"pings", conn->pings}, {"pongs", conn->pongs});
            }
            ++conn->pings;
            enqueue(conn, R"({"type":"ping"})");
        }
    }

    awaitable<void> auth_watch(std::shared_ptr<Conn> conn, std::shared_ptr<AgentHandshake> handshake) {
        asio::steady_timer timer(io);
        timer.expires_after(options.auth_timeout);
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (conn->closed || conn->authenticated) co_return;
        auto step = handshake->on_timeout();
        for (auto& s : step.send) enqueue(conn, std::move(s));
        if (step.refused) close_with(conn, 1008, *step.refused);
    }

    void keep(const std::shared_ptr<Conn>& conn, std::string text) {
        AgentFrame frame{conn->id, std::move(text), {}};
        frame.json = nlohmann::json::parse(frame.text, nullptr, false);
        std::lock_guard lock(mutex);
        all.push_back(frame);
        inbox.push_back(std::move(frame));
        changed.notify_all();
    }

    void on_authenticated(const std::shared_ptr<Conn>& conn, const AgentHandshake& handshake) {
        conn->authenticated = true;
        conn->device_id = handshake.device_id();
        latest = conn;
        if (options.live) {
            auto& slot = devices[conn->device_id];
            if (auto older = slot.lock(); older && older != conn && !older->closed) {
                HLOG_INFO(kTarget, "devbackend: a newer connection of the device; the older one is replaced",
                          {"device_id", conn->device_id}, {"older", older->id}, {"newer", conn->id});
                enqueue(older, error_frame("replaced", "another connection of this device"));
                close_with(older, 1008, "replaced");
            }
            slot = conn;
            DevicePresenceHook hook;
            {
                std::lock_guard lock(mutex);
                online.insert(conn->device_id);
                hook = presence_hook;
            }
            if (hook) hook(conn->device_id, true);
        }
        if (options.ping_every) asio::co_spawn(io, pinger(conn, *options.ping_every), asio::detached);
        std::lock_guard lock(mutex);
        ++authenticated;
        changed.notify_all();
    }

    void on_live_frame(const std::shared_ptr<Conn>& conn, const std::string& text) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        // The relay hears a frame before anyone who waits for it is woken.
        if (options.live && j.is_object()) {
            DeviceFrameHook hook;
            {
                std::lock_guard lock(mutex);
                hook = device_hook;
            }
            if (hook) hook(conn->device_id, j);
        }
        keep(conn, text);
        if (j.is_discarded() || !j.is_object()) {
            HLOG_WARN(kTarget, "devbackend: an agent frame that is not a JSON object", {"connection", conn->id},
                      {"bytes", text.size()});
            enqueue(conn, error_frame("bad_json", "not a JSON object"));
            return;
        }
        auto type = j.find("type");
        if (type == j.end() || !type->is_string() || !known_kind(type->get<std::string>())) {
            HLOG_WARN(kTarget, "devbackend: an agent frame of no known type", {"connection", conn->id});
            enqueue(conn, error_frame("bad_message", "unknown message type"));
            return;
        }
        const std::string kind = type->get<std::string>();
        if (kind == "pong") {
            ++conn->pongs;
            return;
        }
        if (kind == "agent_goodbye") {
            HLOG_INFO(kTarget, "devbackend: the agent said goodbye", {"connection", conn->id},
                      {"reason", j.value("reason", std::string("-"))});
            return;
        }
        if (!options.live) return;
        if (kind == "request_pairing") {
            std::optional<PairingCodes::Issued> issued;
            {
                std::lock_guard lock(mutex);
                issued = pairing_codes.issue(conn->device_id, now_unix_ms());
            }
            if (!issued) {
                HLOG_WARN(kTarget, "devbackend: no pairing code: the system's random source failed",
                          {"device_id", conn->device_id});
                enqueue(conn, error_frame("internal_error", "no pairing code could be drawn"));
                return;
            }
            // A stand-in's own line, for whoever runs it by hand: the code
            // the PC's window shows.
            HLOG_INFO(kTarget, "devbackend: a pairing code for the PC", {"device_id", conn->device_id},
                      {"code", issued->code});
            enqueue(conn, nlohmann::json{{"type", "pairing_code"}, {"code", issued->code},
                                         {"expires_at", issued->expires_at_ms}}
                              .dump());
            return;
        }
        if (kind == "pairing_cancel") {
            // The owner closed the pairing: its code pairs no more.
            {
                std::lock_guard lock(mutex);
                pairing_codes.close(conn->device_id);
            }
            HLOG_INFO(kTarget, "devbackend: the PC closed its pairing; its code is void", {"device_id", conn->device_id});
            return;
        }
        if (kind == "sdp" || kind == "ice" || kind == "session_end" || kind == "session_stats") {
            auto sid = j.find("session_id");
            if (sid == j.end() || !sid->is_string()) {
                enqueue(conn, error_frame("bad_message", "no session_id"));
                return;
            }
            std::lock_guard lock(mutex);
            auto& record = sessions[sid->get<std::string>()];
            record.device_id = conn->device_id;
            if (kind == "sdp") record.sdp.push_back(j);
            else if (kind == "ice") record.ice.push_back(j);
            else if (kind == "session_stats") record.stats.push_back(j);
            else record.end = j;
        }
    }

    awaitable<void> serve(std::shared_ptr<Conn> conn) {
        error_code ec;
        co_await conn->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                       asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        beast::flat_buffer buffer;
        ReportParser parser;
        parser.body_limit(kMaxReportBody);
        co_await http::async_read_header(conn->ws.next_layer(), buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        if (parser.get().target() == protocol::kReportPath && parser.get().method() == http::verb::post) {
            co_await serve_report(*reports, keys, conn->ws.next_layer(), buffer, parser);
            co_return;
        }
        co_await http::async_read(conn->ws.next_layer(), buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        http::request<http::string_body> request = parser.release();
        if (request.target() != "/ws/agent" || !websocket::is_upgrade(request)) {
            http::response<http::string_body> res{http::status::not_found, request.version()};
            res.body() = "not found";
            res.prepare_payload();
            co_await http::async_write(conn->ws.next_layer(), res, asio::redirect_error(use_awaitable, ec));
            co_return;
        }
        conn->ws.read_message_max(kMaxAgentFrame);
        co_await conn->ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        conns[conn->id] = conn;
        {
            std::lock_guard lock(mutex);
            ++open;
        }
        auto handshake = std::make_shared<AgentHandshake>(ready, random_nonce, keys);
        const bool muted = mute;
        if (refuse_next) {
            auto [code, message] = std::move(*refuse_next);
            refuse_next.reset();
            HLOG_INFO(kTarget, "devbackend: refusing this handshake as scripted", {"code", code});
            enqueue(conn, error_frame(code, message));
            close_with(conn, 1008, code);
        } else if (!muted) {
            asio::co_spawn(io, auth_watch(conn, handshake), asio::detached);
        }
        for (;;) {
            beast::flat_buffer frame;
            co_await conn->ws.async_read(frame, asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            if (!conn->ws.got_text()) continue;
            std::string text = beast::buffers_to_string(frame.data());
            if (conn->authenticated) {
                on_live_frame(conn, text);
                continue;
            }
            keep(conn, text);
            if (muted) continue;
            auto step = handshake->on_text(text);
            // Counted before agent_ready goes out, so that whoever has read
            // it finds the connection counted.
            if (!step.refused && handshake->authenticated()) on_authenticated(conn, *handshake);
            for (auto& s : step.send) enqueue(conn, std::move(s));
            if (step.refused) close_with(conn, 1008, *step.refused);
        }
        HLOG_DEBUG(kTarget, "devbackend: connection over", {"connection", conn->id}, {"why", ec.message()});
        conn->closed = true;
        error_code ignored;
        beast::get_lowest_layer(conn->ws).close(ignored);
        conns.erase(conn->id);
        if (latest == conn) latest.reset();
        DevicePresenceHook gone;
        {
            std::lock_guard lock(mutex);
            if (auto d = devices.find(conn->device_id); d != devices.end() && d->second.lock() == conn) {
                online.erase(conn->device_id);
                gone = presence_hook;
            }
            --open;
            changed.notify_all();
        }
        if (gone) gone(conn->device_id, false);
    }
};

AgentServer::AgentServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->port = impl_->options.port;
    impl_->open_acceptor();
    impl_->thread = std::thread([impl = impl_] {
        auto guard = asio::make_work_guard(impl->io);
        impl->io.run();
    });
}

AgentServer::~AgentServer() {
    impl_->on_io([&] {
        if (impl_->acceptor) {
            error_code ignored;
            impl_->acceptor->close(ignored);
        }
        auto conns = impl_->conns;
        for (auto& [id, conn] : conns) impl_->hard_close(conn, true);
    });
    impl_->io.stop();
    impl_->thread.join();
}

std::string AgentServer::url() const { return fmt::format("wss://127.0.0.1:{}/ws/agent", impl_->port); }
std::uint16_t AgentServer::port() const { return impl_->port; }
const std::string& AgentServer::ca_pem() const { return impl_->pki.ca_pem; }

void AgentServer::write_ca(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << impl_->pki.ca_pem;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void AgentServer::set_ready(ReadyConfig ready) {
    impl_->on_io([&] { impl_->ready = std::move(ready); });
}

void AgentServer::refuse_next_handshake(std::string code, std::string message) {
    impl_->on_io([&] { impl_->refuse_next.emplace(std::move(code), std::move(message)); });
}

void AgentServer::mute_handshakes(bool mute) {
    impl_->on_io([&] { impl_->mute = mute; });
}

int AgentServer::accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

int AgentServer::authenticated() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->authenticated;
}

bool AgentServer::wait_authenticated(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->authenticated >= n; });
}

bool AgentServer::wait_no_connection(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->open == 0; });
}

bool AgentServer::send(std::string text) {
    return impl_->on_io([&] {
        if (!impl_->latest || impl_->latest->closed) return false;
        impl_->enqueue(impl_->latest, std::move(text));
        return true;
    });
}

bool AgentServer::send_to_device(std::string_view device_id, std::string text) {
    return impl_->on_io([&] {
        auto it = impl_->devices.find(device_id);
        if (it == impl_->devices.end()) return false;
        auto conn = it->second.lock();
        if (!conn || conn->closed) return false;
        impl_->enqueue(conn, std::move(text));
        return true;
    });
}

std::expected<AgentFrame, std::string> AgentServer::expect(std::string_view kind,
                                                           std::function<bool(const nlohmann::json&)> match,
                                                           std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> came;
    std::unique_lock lock(impl_->mutex);
    for (;;) {
        while (!impl_->inbox.empty()) {
            AgentFrame frame = std::move(impl_->inbox.front());
            impl_->inbox.pop_front();
            if (frame.kind() == kind && (!match || match(frame.json))) return frame;
            came.push_back(frame.kind() == "-" ? fmt::format("(not JSON: {})", frame.text.substr(0, 64))
                                               : frame.text.substr(0, 160));
        }
        if (impl_->changed.wait_until(lock, until) == std::cv_status::timeout && impl_->inbox.empty()) {
            return std::unexpected(fmt::format("expected {} within {} ms; came: {}", kind, limit.count(),
                                               came.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(came, " | "))));
        }
    }
}

std::vector<AgentFrame> AgentServer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->all;
}

void AgentServer::drop(Drop how) {
    impl_->on_io([&] {
        auto conn = impl_->latest;
        if (!conn || conn->closed) return;
        switch (how) {
            case Drop::Reset: impl_->hard_close(conn, true); break;
            case Drop::EndWithoutClose: impl_->hard_close(conn, false); break;
            case Drop::GoingAway: impl_->close_with(conn, 1001, "going away"); break;
        }
    });
}

void AgentServer::stall(bool on) {
    impl_->on_io([&] {
        auto conn = impl_->latest;
        if (!conn) return;
        conn->stalled = on;
        if (!on) impl_->kick(conn);
    });
}

void AgentServer::refuse_live(std::string code, std::string message) {
    impl_->on_io([&] {
        auto conn = impl_->latest;
        if (!conn || conn->closed) return;
        impl_->enqueue(conn, error_frame(code, message));
        impl_->close_with(conn, 1008, code);
    });
}

void AgentServer::stop_listening(bool drop_links) {
    impl_->on_io([&] {
        if (impl_->acceptor) {
            error_code ignored;
            impl_->acceptor->close(ignored);
            impl_->acceptor.reset();
        }
        if (drop_links) {
            auto conns = impl_->conns;
            for (auto& [id, conn] : conns) impl_->hard_close(conn, true);
        }
    });
}

void AgentServer::listen() {
    impl_->on_io([&] {
        if (!impl_->acceptor) impl_->open_acceptor();
    });
}

std::optional<SessionRecord> AgentServer::session(std::string_view session_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sessions.find(session_id);
    if (it == impl_->sessions.end()) return std::nullopt;
    return it->second;
}

void AgentServer::on_device_frame(DeviceFrameHook hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->device_hook = std::move(hook);
}

void AgentServer::on_device_presence(DevicePresenceHook hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->presence_hook = std::move(hook);
}

std::variant<PairingCodes::Taken, PairingCodes::Refused> AgentServer::take_pairing_code(std::string_view code,
                                                                                       std::uint64_t page,
                                                                                       std::string_view address) {
    std::variant<PairingCodes::Taken, PairingCodes::Refused> taken;
    {
        std::lock_guard lock(impl_->mutex);
        taken = impl_->pairing_codes.take(code, page, address, now_unix_ms());
    }
    const auto* refused = std::get_if<PairingCodes::Refused>(&taken);
    for (const std::string& device : refused ? refused->voided : std::vector<std::string>{}) {
        std::optional<PairingCodes::Issued> issued;
        {
            std::lock_guard lock(impl_->mutex);
            issued = impl_->pairing_codes.issue(device, now_unix_ms());
        }
        HLOG_INFO(kTarget, "devbackend: a pairing code is void after too many wrong codes; the PC is given a new one",
                  {"device_id", device}, {"code", issued ? issued->code : std::string("-")});
        if (!issued) continue;
        (void)send_to_device(device, nlohmann::json{{"type", "pairing_code"}, {"code", issued->code},
                                                    {"expires_at", issued->expires_at_ms}}
                                         .dump());
    }
    return taken;
}

void AgentServer::forget_pairing_page(std::uint64_t page) {
    std::lock_guard lock(impl_->mutex);
    impl_->pairing_codes.forget_page(page);
}

ReportDesk& AgentServer::reports() { return *impl_->reports; }

void AgentServer::add_device_key(std::string device_id, std::string pubkey_base64) {
    impl_->on_io([&] { impl_->keys[device_id] = pubkey_base64; });
}

void AgentServer::add_ready_binding(nlohmann::json binding) {
    impl_->on_io([&] {
        auto& list = impl_->ready.bindings;
        for (auto it = list.begin(); it != list.end();) {
            it = (*it).value("telegram_user_id", std::int64_t{0}) == binding.value("telegram_user_id", std::int64_t{0})
                     ? list.erase(it)
                     : std::next(it);
        }
        list.push_back(std::move(binding));
    });
}

bool AgentServer::device_online(std::string_view device_id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->online.contains(device_id);
}

namespace {

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string rest_after(std::string_view line, std::size_t n_words) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n_words; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string_view::npos) return {};
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string_view::npos ? std::string() : std::string(line.substr(pos));
}

}  // namespace

namespace {

std::expected<void, std::string> run_script_lines(AgentServer& server, std::string_view script,
                                                  std::size_t& number) {
    std::istringstream lines{std::string(script)};
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (auto hash = line.find('#'); hash != std::string::npos && line.find_first_not_of(" \t") == hash) continue;
        auto w = words(line);
        if (w.empty()) continue;
        auto fail = [&](std::string why) {
            return std::unexpected(fmt::format("script line {} ({}): {}", number, line, why));
        };
        const std::string& op = w[0];
        if (op == "wait-agent") {
            const int n = w.size() > 1 ? std::stoi(w[1]) : 1;
            if (!server.wait_authenticated(n, std::chrono::seconds(30))) return fail("no agent authenticated in 30 s");
        } else if (op == "send") {
            auto text = rest_after(line, 1);
            if (nlohmann::json::parse(text, nullptr, false).is_discarded()) return fail("not JSON");
            if (!server.send(text)) return fail("no connection to send on");
        } else if (op == "expect" && w.size() > 1) {
            std::vector<std::pair<std::string, nlohmann::json>> wanted;
            for (std::size_t i = 2; i < w.size(); ++i) {
                auto eq = w[i].find('=');
                if (eq == std::string::npos) return fail("expected KEY=VALUE");
                auto value = nlohmann::json::parse(w[i].substr(eq + 1), nullptr, false);
                if (value.is_discarded()) value = w[i].substr(eq + 1);
                wanted.emplace_back(w[i].substr(0, eq), std::move(value));
            }
            auto got = server.expect(w[1], [&](const nlohmann::json& j) {
                for (auto& [k, v] : wanted)
                    if (!j.contains(k) || j[k] != v) return false;
                return true;
            });
            if (!got) return fail(got.error());
        } else if (op == "drop" && w.size() > 1) {
            if (w[1] == "reset") server.drop(Drop::Reset);
            else if (w[1] == "eof") server.drop(Drop::EndWithoutClose);
            else if (w[1] == "going-away") server.drop(Drop::GoingAway);
            else return fail("drop reset|eof|going-away");
        } else if (op == "stall" && w.size() > 1) {
            server.stall(w[1] == "on");
        } else if (op == "refuse" && w.size() > 1) {
            server.refuse_live(w[1], rest_after(line, 2));
        } else if (op == "refuse-handshake" && w.size() > 1) {
            server.refuse_next_handshake(w[1], rest_after(line, 2));
        } else if (op == "stop-listening") {
            server.stop_listening();
        } else if (op == "listen") {
            server.listen();
        } else if (op == "sleep" && w.size() > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(w[1])));
        } else {
            return fail("unknown command");
        }
    }
    return {};
}

}  // namespace

std::expected<void, std::string> run_script(AgentServer& server, std::string_view script) {
    std::size_t number = 0;
    try {
        return run_script_lines(server, script, number);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("script line {}: {}", number, e.what()));
    }
}

}  // namespace halvern::devbackend

#include "tools/devbackend/viewer_server.hpp"

#include <openssl/rand.h>

#include <deque>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "platform/files.hpp"
#include "tools/devbackend/agent_server.hpp"
#include "tools/devbackend/telegram_signer.hpp"
#include "tools/devbackend/port_taken.hpp"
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
using nlohmann::json;

namespace {

constexpr std::string_view kViewerTarget = "halvern_devbackend::viewer";
// Handed to `read_message_max`: a longer message makes the read fail, which ends the page's loop
// and its sessions instead of answering with an error.
constexpr std::size_t kMaxViewerFrame = 256 * 1024;

// Twelve random bytes become 24 hex digits after the prefix, so "pr-" gives an id of 27
// characters. It throws when the generator fails, so an id is not built from the zeroed array.
std::string random_id(std::string_view prefix) {
    std::array<std::uint8_t, 12> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
    std::string out(prefix);
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// The comparison is case-sensitive and uses the last extension: "a.js" is text/javascript, while
// "a.JS" or a name without an extension falls to application/octet-stream.
std::string_view content_type(const std::filesystem::path& path) {
    const auto ext = path.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".css") return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// A page file's name: letters, digits, '-', '_' and one '.', nothing that
// leaves the folder.
bool plain_file_name(std::string_view name) {
    // Refusing a leading dot rules out "." and ".." as well as hidden files; a slash fails in the
    // loop below.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    int dots = 0;
    for (char c : name) {
        if (c == '.') ++dots;
        else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    // "viewer.js" and "viewer" pass, while "viewer.min.js" has two dots and is refused.
    return dots <= 1;
}

// Nothing comes back when the file cannot be opened, which `serve` turns into a 404. An empty file
// gives an empty string instead, and so a 200 with no body. Binary mode keeps the bytes as they
// are on disk.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One page's WebSocket connection. The coroutines and handlers working on it hold it by
// shared_ptr, while the routes, waits and page list hold weak ones, so that a leftover entry does
// not keep a gone page alive.
struct Viewer {
    // The members are initialised in the order they are declared, so `address` must stay above
    // `ws`: the peer's address has to be read before the socket is moved away.
    Viewer(std::uint64_t id, tcp::socket socket) : id(id), address(address_of(socket)), ws(std::move(socket)) {}
    static std::string address_of(const tcp::socket& socket) {
        // With an error code the call does not throw when the peer has already gone; the address
        // is then "?".
        error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        return ec ? std::string("?") : peer.address().to_string();
    }
    std::uint64_t id;
    std::string address;  // where its connection comes from
    websocket::stream<tcp::socket> ws;
    // Texts waiting to be sent, oldest first. `writing` is true while a `write_loop` is draining
    // them, and that keeps writes on the stream one at a time.
    std::deque<std::string> out;
    bool writing = false;
    // Set when a write fails or the read loop ends; from then on `send` drops its messages.
    bool closed = false;
    // Ids of this page's sessions, the other half of `Impl::sessions`. Code that ends a session
    // while the page is open must take the id out of both.
    std::set<std::string> sessions;
};

// A pairing request sent to a PC and not yet answered. `device_id` is kept so that an answer from
// a different PC can be told apart and ignored.
struct PairWait {
    std::weak_ptr<Viewer> viewer;
    std::string device_id;
};

// Joins a session to its page and its PC. Both directions check it: a page may use just its own
// sessions, and a PC just those opened on it.
struct SessionRoute {
    std::weak_ptr<Viewer> viewer;
    std::string device_id;
};

}  // namespace

json binding_of(const ViewerPerson& p, std::string_view role) {
    return {{"telegram_user_id", p.telegram_user_id},
            {"username", p.username},
            {"first_name", p.first_name},
            {"role", role}};
}

struct ViewerServer::Impl {
    Impl(AgentServer& a, ViewerOptions o) : agents(a), options(std::move(o)) {}

    AgentServer& agents;
    ViewerOptions options;
    // The hint of 1 tells Asio that a single thread runs this context, which is what the
    // constructor starts.
    asio::io_context io{1};
    std::optional<tcp::acceptor> acceptor;
    // The port really bound. It is set before the thread starts and not changed later, so `port()`
    // and `url()` read it without a lock.
    std::uint16_t port = 0;
    std::thread thread;

    // The server thread's alone.
    std::uint64_t next_id = 1;
    std::map<std::string, PairWait> pair_waits;  // by request id
    std::map<std::string, SessionRoute> sessions;
    std::map<std::string, std::deque<std::string>> nonces;  // by device: the latest batch, unspent
    // By device: the viewers (pages) that took a nonce of the latest batch.
    // While another open page has taken none of it, the batch's last nonce
    // is kept for that page, so that one page's flood of requests cannot
    // take every nonce the PC issues; a page alone takes the whole batch.
    std::map<std::string, std::set<std::uint64_t>> nonce_takers;
    // Ids of the pages from a completed handshake to the end of their read loop. The nonce rule
    // asks this set who is still there to be served.
    std::set<std::uint64_t> open_pages;
    // The open pages themselves, for what every page is told.
    std::map<std::uint64_t, std::weak_ptr<Viewer>> pages;
    // What is kept between runs (options.state_file).
    PairingState kept;

    // Three outcomes: a file that does not read is renamed aside, one that holds no state leaves
    // `kept` empty, and a good one is taken over and its bindings are given to `agents`. It runs
    // before the port opens, so no page can pair against half-loaded state.
    void load_state() {
        const auto& file = options.state_file;
        auto read = read_pairing_state(file);
        if (!read) {
            // Nothing is lost: the damaged file stays beside, for a look.
            const auto aside = file.string() + ".damaged";
            (void)platform::real_files().rename(file, aside);
            HLOG_WARN(kViewerTarget, "devbackend viewer: the state file does not read; starting with no pairings",
                      {"error", read.error()}, {"kept_as", aside});
            return;
        }
        // The outer result says whether reading worked, the inner one whether there was any state
        // to read.
        if (!*read) return;
        kept = std::move(**read);
        // The person is dereferenced unchecked, so each binding in the state must name a person
        // that is kept with it.
        for (const auto& b : kept.bindings) agents.add_ready_binding(binding_of(*kept.person(b.telegram_user_id), b.role));
        HLOG_INFO(kViewerTarget, "devbackend viewer: pairings of earlier runs kept", {"devices", kept.devices.size()},
                  {"bindings", kept.bindings.size()});
    }

    // The person's role on the PC as this backend holds it: a pairing kept,
    // or the role given from the start.
    std::optional<std::string> role_of(const std::string& device, std::int64_t telegram_user_id) const {
        // A kept pairing wins over the options: someone kept as "owner" stays so even when
        // `bound_as` says "guest".
        if (auto role = kept.role_on(device, telegram_user_id)) return role;
        if (options.bound_as && telegram_user_id == options.person.telegram_user_id) return options.bound_as;
        return std::nullopt;
    }
    std::optional<std::int64_t> owner_of(const std::string& device) const {
        if (auto owner = kept.owner_of(device)) return owner;
        // An empty `bound_as` compares unequal to "owner", so no separate check for a value is
        // needed.
        if (options.bound_as == "owner") return options.person.telegram_user_id;
        return std::nullopt;
    }

    // A failed write is logged and the run goes on with the pairings in memory.
    void save_state() {
        if (options.state_file.empty()) return;
        if (auto done = write_pairing_state(options.state_file, kept); !done) {
            HLOG_WARN(kViewerTarget, "devbackend viewer: the state file could not be written", {"error", done.error()});
        }
    }

    // Runs on the constructor's thread, so a failure to bind reaches whoever creates the server.
    void open_acceptor() {
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.emplace(io);
        acceptor->open(at.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        try {
            bind_and_listen(*acceptor, at);
        } catch (const PortTaken&) {
            acceptor.reset();
            throw;
        }
        // With `options.port` 0 the system picks the port, so it has to be read back from the
        // socket.
        port = acceptor->local_endpoint().port();
        // This just queues the loop; connections are accepted once the thread runs `io`.
        asio::co_spawn(io, accept_loop(), asio::detached);
    }

    awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
            // Closing the acceptor in the destructor completes the waiting accept with an error,
            // and that ends the loop.
            if (ec) co_return;
            // Each connection gets its own coroutine, so a page that stays connected does not hold
            // up the next accept.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    std::optional<std::filesystem::path> file_for(std::string_view target) {
        // Without a '?' `find` gives npos and the whole target is taken; "/viewer.js?v=2" becomes
        // "/viewer.js".
        std::string_view path = target.substr(0, target.find('?'));
        // Looked up before the name check and before "/" is rewritten, so an extra file may have a
        // path with several slashes and takes precedence over a page file of the same path.
        if (auto it = options.extra_files.find(std::string(path)); it != options.extra_files.end()) return it->second;
        if (path == "/") path = "/index.html";
        // The size test comes first because `front()` needs a non-empty path. After the leading
        // slash a single plain name must remain, so "/a/b.js" is not found.
        if (path.size() < 2 || path.front() != '/' || !plain_file_name(path.substr(1))) return std::nullopt;
        return options.page_dir / std::string(path.substr(1));
    }

    awaitable<void> serve(tcp::socket socket) {
        // Lives outside the loop because a read may take in bytes of the following request, which
        // the next round needs.
        beast::flat_buffer buffer;
        error_code ec;
        for (;;) {
            http::request<http::string_body> request;
            co_await http::async_read(socket, buffer, request, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            if (websocket::is_upgrade(request)) {
                // An upgrade on another path gets no HTTP answer: returning destroys the socket,
                // which closes the connection.
                if (request.target() != "/ws/viewer") co_return;
                // The socket is moved into the viewer here, so the function must return after
                // `serve_viewer` and not go round the loop again.
                auto viewer = std::make_shared<Viewer>(next_id++, std::move(socket));
                co_await serve_viewer(viewer, std::move(request));
                co_return;
            }
            http::response<http::string_body> res{http::status::ok, request.version()};
            res.keep_alive(request.keep_alive());
            res.set(http::field::cache_control, "no-store");
            // Other methods than GET, refused names and unreadable files all end in the same 404.
            auto file = request.method() == http::verb::get ? file_for(request.target()) : std::nullopt;
            auto body = file ? read_file(*file) : std::nullopt;
            if (!body) {
                res.result(http::status::not_found);
                res.set(http::field::content_type, "text/plain");
                res.body() = "not found";
            } else {
                res.set(http::field::content_type, content_type(*file));
                res.body() = std::move(*body);
            }
            // Sets the length header from the body, so it has to come after the body is in place.
            res.prepare_payload();
            co_await http::async_write(socket, res, asio::redirect_error(use_awaitable, ec));
            if (ec || !res.keep_alive()) co_return;
        }
    }

    // Queues the message and starts a writer if none is running. The stream allows one write at a
    // time, so code here must go through this and not write to `ws` itself. It touches the queue
    // without a lock and belongs on the server's thread.
    void send(const std::shared_ptr<Viewer>& viewer, json message) {
        if (viewer->closed) return;
        viewer->out.push_back(message.dump());
        if (viewer->writing) return;
        viewer->writing = true;
        asio::co_spawn(io, write_loop(viewer), asio::detached);
    }

    // Takes the shared_ptr by value: the coroutine outlives the call that started it and must keep
    // the viewer alive while a write is pending.
    awaitable<void> write_loop(std::shared_ptr<Viewer> viewer) {
        error_code ec;
        while (!viewer->out.empty() && !viewer->closed) {
            // The text is moved into a local so that its bytes stay put during the write, while
            // `send` may go on adding to the queue.
            std::string text = std::move(viewer->out.front());
            viewer->out.pop_front();
            viewer->ws.text(true);
            co_await viewer->ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
            if (ec) viewer->closed = true;
        }
        // Nothing suspends between the last look at the queue and this line, so a message is
        // either seen by this loop or finds `writing` false and starts another.
        viewer->writing = false;
    }

    // Messages are not queued for a PC that is away: what cannot be sent now is logged and lost.
    void to_agent(const std::string& device_id, const json& message) {
        if (!agents.send_to_device(device_id, message.dump())) {
            HLOG_INFO(kViewerTarget, "devbackend viewer: the PC is not connected; a message for it is dropped",
                      {"device_id", device_id}, {"kind", message.value("type", std::string("-"))});
        }
    }

    awaitable<void> serve_viewer(std::shared_ptr<Viewer> viewer, http::request<http::string_body> request) {
        error_code ec;
        viewer->ws.read_message_max(kMaxViewerFrame);
        // The upgrade request was already read as HTTP by `serve`, so it is passed in here;
        // reading it again from the socket would wait for bytes that are not coming.
        co_await viewer->ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        HLOG_INFO(kViewerTarget, "devbackend viewer: a page connected", {"viewer", viewer->id});
        open_pages.insert(viewer->id);
        pages[viewer->id] = viewer;
        const ViewerPerson& p = options.person;
        send(viewer, {{"type", "welcome"},
                      {"telegram_user_id", p.telegram_user_id},
                      {"first_name", p.first_name},
                      {"username", p.username}});
        for (;;) {
            beast::flat_buffer frame;
            co_await viewer->ws.async_read(frame, asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            // With exceptions turned off, broken JSON gives a discarded value, which fails
            // `is_object()` just as `[1]` does. The page gets an error and stays connected.
            auto j = json::parse(beast::buffers_to_string(frame.data()), nullptr, false);
            if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
                send(viewer, {{"type", "error"}, {"code", "bad_message"}, {"message", "not a typed JSON object"}});
                continue;
            }
            // `at()` and `get<>()` in `on_viewer` throw when a field is missing or of the wrong
            // type. Catching that here costs the page one error message and not its connection.
            try {
                on_viewer(viewer, j);
            } catch (const json::exception& e) {
                send(viewer, {{"type", "error"}, {"code", "bad_message"}, {"message", e.what()}});
            }
        }
        // Set before the cleanup so that timers or PC frames still holding this viewer queue
        // nothing more for it.
        viewer->closed = true;
        open_pages.erase(viewer->id);
        pages.erase(viewer->id);
        agents.forget_pairing_page(viewer->id);
        HLOG_INFO(kViewerTarget, "devbackend viewer: a page went away; its sessions end", {"viewer", viewer->id},
                  {"sessions", viewer->sessions.size()});
        // Each PC is told before the route is erased, since the route holds the device id. Pairing
        // waits are not touched: the PC may still answer them after the page has gone.
        for (const auto& sid : viewer->sessions) {
            auto it = sessions.find(sid);
            if (it == sessions.end()) continue;
            to_agent(it->second.device_id, {{"type", "session_end"}, {"session_id", sid}, {"reason", "viewer_closed"}});
            sessions.erase(it);
        }
    }

    // Whether a page other than `asking` is open and has taken none of the
    // batch whose takers are `takers`.
    bool another_page_without_nonce(const std::set<std::uint64_t>& takers, std::uint64_t asking) const {
        // With pages 1 and 2 open and 1 the sole taker, the answer is true when 1 asks and false
        // when 2 asks.
        for (std::uint64_t page : open_pages) {
            if (page != asking && !takers.contains(page)) return true;
        }
        return false;
    }

    // The session of a page's message, when it is that page's.
    const SessionRoute* route_of(const std::shared_ptr<Viewer>& viewer, const json& j) {
        // A missing `session_id` throws and becomes a bad_message. An id that belongs to another
        // page gets the same unknown_session as one that does not exist, so the answer does not
        // reveal which it was. The returned pointer is good until the route is erased.
        auto it = sessions.find(j.at("session_id").get<std::string>());
        if (it == sessions.end() || it->second.viewer.lock() != viewer) {
            send(viewer, {{"type", "error"}, {"code", "unknown_session"}, {"session_id", j.at("session_id")}});
            return nullptr;
        }
        return &it->second;
    }

    // Handles one message of a page. The "type" was checked by the caller; other required fields
    // are read with `at()`, whose exceptions the caller catches.
    void on_viewer(const std::shared_ptr<Viewer>& viewer, const json& j) {
        const std::string kind = j["type"].get<std::string>();
        const ViewerPerson& p = options.person;
        if (kind == "pair") {
            const std::string code = j.at("code").get<std::string>();
            auto taken = agents.take_pairing_code(code, viewer->id, viewer->address);
            if (const auto* refused = std::get_if<PairingCodes::Refused>(&taken)) {
                json answer{{"type", "pair_refused"}, {"reason", refused->reason}};
                // Whole seconds, rounded up: the page says how long to wait.
                if (refused->retry_after_ms) answer["retry_after_s"] = (*refused->retry_after_ms + 999) / 1000;
                HLOG_INFO(kViewerTarget, "devbackend viewer: a pairing code refused", {"viewer", viewer->id},
                          {"reason", refused->reason});
                send(viewer, answer);
                return;
            }
            // Points into `taken`, which lives to the end of this branch.
            const std::string* device = &std::get<PairingCodes::Taken>(taken).device;
            const std::string request_id = random_id("pr-");
            // As the backend does: the PC learns whether it has an owner, and
            // without one its window asks who the person is.
            const bool has_owner = owner_of(*device).has_value();
            json request{{"type", "pair_request"},      {"request_id", request_id},
                         {"telegram_user_id", p.telegram_user_id}, {"username", p.username},
                         {"first_name", p.first_name},  {"expires_at", now_unix_ms() + options.pair_wait.count()},
                         {"has_owner", has_owner}};
            if (j.contains("viewer_key")) request["viewer_key"] = j["viewer_key"];
            // The entry is removed by the PC's answer or by the lapse, whichever comes first; the
            // later one finds nothing and does nothing.
            pair_waits[request_id] = PairWait{viewer, *device};
            auto lapse = std::make_shared<asio::steady_timer>(io, options.pair_wait);
            // The handler holds the timer's shared_ptr because destroying a timer cancels its
            // wait. An answer does not cancel it: it fires anyway and `lapse_pair_wait` finds no
            // entry.
            lapse->async_wait([this, lapse, request_id](error_code ec) {
                if (!ec) lapse_pair_wait(request_id);
            });
            // The answer the PC takes, for whoever allows it by hand: a bound
            // person keeps the role the PC gives them (an owner's new browser
            // with the owner's second step), the first person of a PC
            // without an owner becomes it, anyone else a guest.
            const auto bound = role_of(*device, p.telegram_user_id);
            // This role is for the log. The one that takes effect is worked out in `on_device`
            // from the PC's answer.
            const std::string allow_role = bound ? *bound : has_owner ? "guest" : "owner";
            HLOG_INFO(kViewerTarget, "devbackend viewer: a code entered; the PC is asked", {"device_id", *device},
                      {"request_id", request_id}, {"has_owner", has_owner}, {"allow_role", allow_role},
                      {"second_step", bound == "owner"});
            to_agent(*device, request);
            send(viewer, {{"type", "pair_waiting"}, {"request_id", request_id}, {"device_id", *device}});
        } else if (kind == "session") {
            const std::string device = j.at("device_id").get<std::string>();
            // Checked first, so that a PC that is away costs no nonce and leaves no route behind.
            if (!agents.device_online(device)) {
                send(viewer, {{"type", "session_refused"}, {"reason", "pc_offline"}});
                return;
            }
            const std::string sid = random_id("s-");
            json request{{"type", "session_request"},
                         {"session_id", sid},
                         {"telegram_user_id", p.telegram_user_id},
                         {"username", p.username},
                         {"turn", {{"urls", json::array()}, {"username", ""}, {"credential", ""}}}};
            if (options.quality_profile) request["quality_profile"] = *options.quality_profile;
            // The device key that asks, as a backend that knows its viewers
            // names it: the PC shares its nonce refills per device.
            if (j.contains("key_id") && j["key_id"].is_string()) request["key_id"] = j["key_id"];
            json answer{{"type", "session"}, {"session_id", sid}, {"device_id", device}};
            // The time is passed in seconds, hence the division of the millisecond clock.
            if (options.turn) answer["ice_servers"] = turn_ice_servers(*options.turn, p.username, now_unix_ms() / 1000);
            // Indexing creates an empty pool and taker set for a PC that has sent no batch yet.
            // References into a std::map stay valid when other keys are added.
            auto& pool = nonces[device];
            auto& takers = nonce_takers[device];
            // With a batch of a and b and pages 1 and 2 open, page 1 takes a; when it asks again,
            // b is its batch's last and page 2 has taken none, so page 1 gets no nonce. Page 2
            // then gets b. Had page 1 been alone, it would have taken b as well.
            const bool kept_for_others =
                pool.size() == 1 && takers.contains(viewer->id) && another_page_without_nonce(takers, viewer->id);
            // Without a nonce the session is still requested; `nonce_pc` is then absent from both
            // messages.
            if (!pool.empty() && !kept_for_others) {
                // The PC and the page get the same nonce, and it leaves the pool at once so that
                // no second session is given it.
                request["nonce_pc"] = pool.front();
                answer["nonce_pc"] = pool.front();
                pool.pop_front();
                takers.insert(viewer->id);
            }
            // Recorded on both sides before anything is sent: `route_of` and `on_device` need the
            // route, and the page's cleanup needs the id.
            sessions[sid] = SessionRoute{viewer, device};
            viewer->sessions.insert(sid);
            HLOG_INFO(kViewerTarget, "devbackend viewer: a session asked for", {"device_id", device}, {"session", sid},
                      {"nonce", request.contains("nonce_pc")});
            to_agent(device, request);
            send(viewer, answer);
        } else if (kind == "attest") {
            const std::string key_id = j.at("key_id").get<std::string>();
            // Signing needs the options' signer; without one the page gets an error it can show.
            if (!options.telegram) {
                send(viewer, {{"type", "error"}, {"code", "no_telegram"}, {"message", "no Telegram stand-in key"}});
                return;
            }
            const auto now_s = now_unix_ms() / 1000;
            send(viewer, {{"type", "attestation"},
                          {"init_data", options.telegram->init_data({p.telegram_user_id, p.first_name, p.username},
                                                                    key_id, now_s)}});
        } else if (kind == "sdp") {
            if (auto* r = route_of(viewer, j)) {
                json offer{{"type", "sdp"},
                           {"session_id", j["session_id"]},
                           {"sdp_type", j.value("sdp_type", std::string("offer"))},
                           {"sdp", j.at("sdp")}};
                // A null proof is treated like a missing one, so the PC does not see a "proof"
                // field without a value.
                if (j.contains("proof") && !j["proof"].is_null()) offer["proof"] = j["proof"];
                to_agent(r->device_id, offer);
            }
        } else if (kind == "ice") {
            if (auto* r = route_of(viewer, j)) {
                to_agent(r->device_id,
                         {{"type", "ice"}, {"session_id", j["session_id"]}, {"candidate", j.at("candidate")}});
            }
        } else if (kind == "end") {
            if (auto* r = route_of(viewer, j)) {
                const std::string sid = j["session_id"].get<std::string>();
                // `r` points into `sessions`, so the PC must be told before the entry is erased.
                // The id is a copy and outlives it.
                to_agent(r->device_id, {{"type", "session_end"}, {"session_id", sid}, {"reason", "viewer_ended"}});
                viewer->sessions.erase(sid);
                sessions.erase(sid);
            }
        } else {
            send(viewer, {{"type", "error"}, {"code", "bad_message"}, {"message", "unknown type " + kind}});
        }
    }

    // A pairing request the PC has not answered by its deadline is
    // withdrawn, as the backend's own timeout does.
    void lapse_pair_wait(const std::string& request_id) {
        auto it = pair_waits.find(request_id);
        // No entry means the PC answered in time, and the timer has nothing to do.
        if (it == pair_waits.end()) return;
        auto viewer = it->second.viewer.lock();
        // Copied because the entry it sits in is erased on the next line.
        const std::string device = it->second.device_id;
        pair_waits.erase(it);
        HLOG_INFO(kViewerTarget, "devbackend viewer: a pairing request lapsed unanswered; the PC and the page are told",
                  {"device_id", device}, {"request_id", request_id});
        to_agent(device, {{"type", "pair_cancelled"}, {"request_id", request_id}, {"reason", "timeout"}});
        if (viewer) send(viewer, {{"type", "pair_refused"}, {"reason", "timeout"}});
    }

    // Handles one frame from a PC, posted here from the agent's callback. Frames of other types,
    // or without the fields they need, are passed over silently.
    void on_device(const std::string& device, const json& j) {
        // The state file is written here just when `add_device` returns true, so other frames go
        // on without a write.
        if (kept.add_device(device)) save_state();
        const std::string kind = j.value("type", std::string());
        if (kind == "session_nonces" && j.contains("nonces") && j["nonces"].is_array()) {
            auto& pool = nonces[device];
            // A new batch replaces the old one, leftovers included, and the takers start afresh: a
            // page that took from the last batch counts as not yet served by this one.
            pool.clear();
            nonce_takers[device].clear();
            for (const auto& n : j["nonces"])
                if (n.is_string()) pool.push_back(n.get<std::string>());
        } else if (kind == "pair_response" && j.contains("request_id") && j["request_id"].is_string()) {
            const std::string request_id = j["request_id"].get<std::string>();
            auto it = pair_waits.find(request_id);
            // Checked before the erase, so an answer from another PC leaves the wait open for the
            // right one. A late answer finds no entry and binds nobody.
            if (it == pair_waits.end() || it->second.device_id != device) return;
            auto viewer = it->second.viewer.lock();
            pair_waits.erase(it);
            // An answer without "accept" counts as a refusal.
            const bool accept = j.value("accept", false);
            // The owner's role only on a PC without another owner: the
            // backend makes the person a guest where someone else owns it.
            const bool owner_asked = j.contains("role") && j["role"] == "owner";
            const auto owner = owner_of(device);
            // Someone who already owns the PC does not block themselves. If person 7 owns it, an
            // "owner" answer for 7 gives "owner" and for 8 gives "guest"; an answer that does not
            // ask for "owner" gives "guest" to either.
            const bool owner_taken = owner && *owner != options.person.telegram_user_id;
            const std::string role = owner_asked && !owner_taken ? "owner" : "guest";
            HLOG_INFO(kViewerTarget, "devbackend viewer: the PC answered a pairing", {"device_id", device},
                      {"request_id", request_id}, {"accept", accept}, {"role", role}, {"owner_asked", owner_asked},
                      {"owner_taken", owner_taken});
            if (accept) {
                // Bound from now on: told now, and listed at every next link.
                json binding = binding_of(options.person, role);
                agents.add_ready_binding(binding);
                kept.add_person(options.person);
                kept.bind(device, options.person.telegram_user_id, role);
                save_state();
                binding["type"] = "binding_added";
                to_agent(device, binding);
            }
            // The binding above stands even if the page has gone; just the word to the page is
            // left out.
            if (!viewer) return;
            if (accept) send(viewer, {{"type", "paired"}, {"device_id", device}, {"role", role}});
            else send(viewer, {{"type", "pair_refused"}, {"reason", "declined"}});
        } else if (kind == "sdp" || kind == "ice" || kind == "session_end") {
            if (!j.contains("session_id") || !j["session_id"].is_string()) return;
            const std::string sid = j["session_id"].get<std::string>();
            auto it = sessions.find(sid);
            // A PC can act just on sessions opened on it; another PC naming the same id is
            // ignored.
            if (it == sessions.end() || it->second.device_id != device) return;
            auto viewer = it->second.viewer.lock();
            if (kind == "session_end") {
                // Taken out of both sides, so that the page's later cleanup does not send this PC
                // a second end for the session.
                sessions.erase(it);
                if (viewer) viewer->sessions.erase(sid);
                if (viewer && options.hold_session_end.count() > 0) {
                    hold_session_end(viewer, j);
                    return;
                }
            }
            // The PC's frame goes to the page unchanged, extra fields included.
            if (viewer) send(viewer, j);
        }
    }

    void hold_session_end(const std::shared_ptr<Viewer>& viewer, const json& end) {
        HLOG_INFO(kViewerTarget, "devbackend viewer: the PC's end of a session held back, as asked",
                  {"session", end.value("session_id", std::string("-"))},
                  {"hold_ms", static_cast<std::uint64_t>(options.hold_session_end.count())});
        auto timer = std::make_shared<asio::steady_timer>(io, options.hold_session_end);
        // The weak pointer lets the page go away during the hold, and `end` is captured by value
        // because the caller's frame is gone by then. The route is already erased, so the session
        // is over on this side while the page still waits to hear it.
        timer->async_wait([this, timer, weak = std::weak_ptr<Viewer>(viewer), end](error_code ec) {
            if (ec) return;
            if (auto page = weak.lock(); page && !page->closed) send(page, end);
        });
    }

    // A PC's link came up, or its link ended: every open page learns it
    // (one waiting to try again tries now; one whose picture stopped with
    // no word from the PC knows then that its agent has gone).
    void tell_pages_presence(const std::string& device, bool online) {
        for (const auto& [id, weak] : pages) {
            if (auto page = weak.lock(); page && !page->closed) {
                send(page, {{"type", online ? "pc_online" : "pc_offline"}, {"device_id", device}});
            }
        }
    }
};

// The order matters: state and bindings first, then the port, then the callbacks, then the thread.
// `open_acceptor` may throw, and at that point no callback is registered and no thread is running.
ViewerServer::ViewerServer(AgentServer& agents, ViewerOptions options)
    : impl_(std::make_shared<Impl>(agents, std::move(options))) {
    if (!impl_->options.state_file.empty()) impl_->load_state();
    if (impl_->options.bound_as) agents.add_ready_binding(binding_of(impl_->options.person, *impl_->options.bound_as));
    impl_->open_acceptor();
    std::weak_ptr<Impl> weak = impl_;
    // The callback does no work itself: it posts to `io`, where the maps may be touched. It holds
    // a weak pointer so that `agents` does not keep `Impl` alive.
    agents.on_device_frame([weak](const std::string& device, const json& frame) {
        if (auto impl = weak.lock()) {
            // The posted work also holds a weak pointer: a strong one sitting in the queue of an
            // `io` that `Impl` owns would keep `Impl` alive through itself.
            asio::post(impl->io, [weak, device, frame] {
                if (auto alive = weak.lock()) alive->on_device(device, frame);
            });
        }
    });
    agents.on_device_presence([weak](const std::string& device, bool online) {
        if (auto impl = weak.lock()) {
            asio::post(impl->io, [weak, device, online] {
                if (auto alive = weak.lock()) alive->tell_pages_presence(device, online);
            });
        }
    });
    // The thread holds its own shared_ptr, so `Impl` stays alive until `run()` has returned.
    impl_->thread = std::thread([impl = impl_] {
        // Keeps `run()` from returning when there is momentarily nothing to do.
        auto guard = asio::make_work_guard(impl->io);
        impl->io.run();
    });
}

ViewerServer::~ViewerServer() {
    // The callbacks go first, so that PCs hand in no further work during the shutdown. This uses
    // `agents`, which is why it must outlive the server.
    impl_->agents.on_device_frame({});
    impl_->agents.on_device_presence({});
    std::promise<void> done;
    // The acceptor is in use on the server's thread, so it is closed there. Capturing locals by
    // reference works because the destructor waits for `done` before going on.
    asio::post(impl_->io, [&] {
        error_code ignored;
        if (impl_->acceptor) impl_->acceptor->close(ignored);
        done.set_value();
    });
    done.get_future().wait();
    // Stopping abandons what still waits, page reads and timers included, so open pages do not run
    // their cleanup and the PCs get no session_end from here. The join must follow, since
    // destroying a joinable std::thread terminates the program.
    impl_->io.stop();
    impl_->thread.join();
}

std::string ViewerServer::url() const { return fmt::format("http://127.0.0.1:{}/", impl_->port); }
std::uint16_t ViewerServer::port() const { return impl_->port; }

}  // namespace halvern::devbackend

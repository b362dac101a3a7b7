#pragma once
// The stand-in backend's signalling server: TLS WebSocket at "/ws/agent" on
// 127.0.0.1 only, with a CA and a P-256 server certificate made when it
// starts (no key is ever written; the CA certificate can be, as PEM, for the
// agent to trust). Each connection runs the backend's handshake
// (`AgentHandshake`); once authenticated, what the agent sends is kept for
// the script to look at, and the script sends server messages, drops or
// stalls the link, refuses the agent and stops or restarts listening.
//
// In live mode the server also keeps devices by id (only the latest
// connection of a device is kept: the older one is told "replaced"),
// answers `request_pairing` with a `pairing_code` (void once the PC sends
// `pairing_cancel` or its window lapses), and keeps each session's
// `sdp`, `ice`, `session_end` and `session_stats` for whoever relays a
// viewer's side.
//
// Everything runs on one thread of its own; the operations below may be
// called from any other thread and return once done (or, for `expect`,
// once the frame came or the limit passed).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/devbackend/agent_handshake.hpp"
#include "tools/devbackend/pairing_codes.hpp"
#include "tools/devbackend/report_desk.hpp"

namespace halvern::devbackend {

// The largest agent frame read; a longer one ends the connection (close 1009).
inline constexpr std::size_t kMaxAgentFrame = 1024 * 1024;

struct ServerOptions {
    ReadyConfig ready;
    // JSON pings on every authenticated connection (5 s or 30 s in live
    // mode); none in scripted mode unless asked.
    std::optional<std::chrono::milliseconds> ping_every;
    std::chrono::milliseconds auth_timeout{10'000};
    bool live = false;
    std::uint16_t port = 0;  // 0: a free one
};

// One text frame from the agent.
struct AgentFrame {
    std::uint64_t connection = 0;
    std::string text;
    nlohmann::json json;  // discarded when the text is not JSON
    [[nodiscard]] std::string kind() const;
};

// How the script drops the current link.
enum class Drop {
    Reset,            // TCP reset
    EndWithoutClose,  // the stream ends (TCP FIN) without a close frame
    GoingAway,        // a close frame 1001
};

// What the live mode keeps of one session.
struct SessionRecord {
    std::string device_id;
    std::vector<nlohmann::json> sdp;
    std::vector<nlohmann::json> ice;
    std::vector<nlohmann::json> stats;
    std::optional<nlohmann::json> end;
};

class AgentServer {
public:
    explicit AgentServer(ServerOptions options = {});
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    // "wss://127.0.0.1:{port}/ws/agent".
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const std::string& ca_pem() const;
    // Writes the CA certificate (never a key) to `path`.
    void write_ca(const std::filesystem::path& path) const;

    // What the next handshakes answer with.
    void set_ready(ReadyConfig ready);
    // The next handshake is refused with `code` in place of its challenge.
    void refuse_next_handshake(std::string code, std::string message);
    // The next handshakes send nothing at all (the agent's silence limit).
    void mute_handshakes(bool mute);

    // Counts: TCP connections accepted, handshakes that ended with agent_ready.
    [[nodiscard]] int accepted() const;
    [[nodiscard]] int authenticated() const;
    // Blocks until `n` connections were authenticated, at most `limit`.
    bool wait_authenticated(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Blocks until no connection is open, at most `limit`.
    bool wait_no_connection(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Sends a text frame on the latest authenticated connection; false when
    // there is none.
    bool send(std::string text);
    // Sends on the latest connection of `device_id` (live mode).
    bool send_to_device(std::string_view device_id, std::string text);
    // Takes frames from the agent, in order, until one of `kind` for which
    // `match` holds; the frames taken on the way are gone. The error tells
    // what came meanwhile.
    std::expected<AgentFrame, std::string> expect(std::string_view kind,
                                                  std::function<bool(const nlohmann::json&)> match = {},
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Every frame taken or not, in order of arrival.
    [[nodiscard]] std::vector<AgentFrame> frames() const;

    void drop(Drop how);
    // The latest connection writes nothing (frames queue up) until unstalled.
    void stall(bool on);
    // An error frame with `code` on the latest connection, then a close 1008.
    void refuse_live(std::string code, std::string message);

    // Stops accepting (and, with `drop_links`, resets every connection);
    // `listen` takes the same port again.
    void stop_listening(bool drop_links = true);
    void listen();

    // Live mode: a copy of what a session's agent side sent so far.
    [[nodiscard]] std::optional<SessionRecord> session(std::string_view session_id) const;

    // Live mode, for whoever relays the viewer's side: `hook` sees every
    // JSON object an authenticated device sends, with the device's id, on
    // the server's thread (it must not call back into this server there).
    using DeviceFrameHook = std::function<void(const std::string& device_id, const nlohmann::json& frame)>;
    void on_device_frame(DeviceFrameHook hook);
    // Live mode: `hook` hears of every device whose link was just
    // authenticated (`online` true), and of every device whose current
    // link has just ended (false; one replaced by a newer link is not), on
    // the server's thread (the same rule as above).
    using DevicePresenceHook = std::function<void(const std::string& device_id, bool online)>;
    void on_device_presence(DevicePresenceHook hook);
    // The device a pairing code was given to, once: the code is spent; or
    // why `page`, connected from `address`, may not pair with it
    // (pairing_codes.hpp). A PC whose open code the wrong tries made void
    // is sent a new one, which its open panel shows in place of the old.
    [[nodiscard]] std::variant<PairingCodes::Taken, PairingCodes::Refused> take_pairing_code(std::string_view code,
                                                                                           std::uint64_t page,
                                                                                           std::string_view address);
    // A page that went away: its wrong tries are forgotten.
    void forget_pairing_page(std::uint64_t page);
    // A person bound to the PC from now on: the next handshakes' agent_ready
    // lists `binding` (one entry a person: an earlier one of the same
    // telegram_user_id is replaced).
    void add_ready_binding(nlohmann::json binding);
    // The diagnostics report endpoint on this server's port.
    [[nodiscard]] ReportDesk& reports();
    // A device's key as if it had said hello with it (reports of a device
    // that never connected).
    void add_device_key(std::string device_id, std::string pubkey_base64);
    // Whether `device_id` has a live authenticated connection.
    [[nodiscard]] bool device_online(std::string_view device_id) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Runs a script over the server, one command a line ("#" starts a comment):
//   wait-agent [N]              until N connections were authenticated
//   send JSON                   a text frame to the latest connection
//   expect KIND [KEY=VALUE ...] the next frame of KIND whose members match
//   drop reset|eof|going-away   ends the latest link
//   stall on|off                holds or releases the latest link's writes
//   refuse CODE [MESSAGE]       an error frame on the live link, then a close
//   refuse-handshake CODE [MESSAGE]
//   stop-listening | listen
//   sleep MS
// Gives the first failing line's error.
std::expected<void, std::string> run_script(AgentServer& server, std::string_view script);

}  // namespace halvern::devbackend

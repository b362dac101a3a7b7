#pragma once
// The backend's side of one agent's handshake, without I/O: the hello gets
// a challenge with 32 random bytes, the agent_auth is checked as Ed25519
// over the shared prefix and the nonce with the hello's key, and the answer
// is agent_ready or an error frame with the backend's code.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvern::devbackend {

// What agent_ready carries.
struct ReadyConfig {
    std::uint32_t protocol_version = 1;
    std::uint32_t min_supported_protocol = 1;
    nlohmann::json bindings = nlohmann::json::array();
    std::optional<bool> nonce_pool;
    std::optional<bool> grant_token;
    std::optional<bool> party;
    std::optional<bool> secure_desktop;
};

// The key each device id was first seen with.
using KeyBook = std::map<std::string, std::string>;

// A frame far larger than any handshake message is refused unread.
inline constexpr std::size_t kMaxHandshakeFrame = 64 * 1024;

class AgentHandshake {
public:
    using NonceSource = std::function<std::array<std::uint8_t, 32>()>;

    AgentHandshake(ReadyConfig ready, NonceSource nonces, KeyBook& keys);

    // The frames to send for one text frame of the agent; `refused` is set
    // (with the code) when the connection is to be closed after them.
    struct Step {
        std::vector<std::string> send;
        std::optional<std::string> refused;
    };
    [[nodiscard]] Step on_text(std::string_view frame);
    // The agent did not finish in time.
    [[nodiscard]] Step on_timeout();

    [[nodiscard]] bool authenticated() const { return state_ == State::Ready; }
    [[nodiscard]] const std::string& device_id() const { return device_id_; }
    [[nodiscard]] const nlohmann::json& hello() const { return hello_; }

private:
    enum class State { AwaitHello, AwaitAuth, Ready, Refused };
    Step refuse(std::string code, std::string message);

    ReadyConfig ready_;
    NonceSource nonces_;
    KeyBook& keys_;
    State state_ = State::AwaitHello;
    std::string device_id_;
    std::array<std::uint8_t, 32> pubkey_{};
    std::array<std::uint8_t, 32> nonce_{};
    nlohmann::json hello_;
};

// The error frame of the backend.
[[nodiscard]] std::string error_frame(std::string_view code, std::string_view message);

}  // namespace halvern::devbackend

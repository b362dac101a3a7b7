#pragma once
// WebSocket framing (RFC 6455 section 5), client side, without I/O.
//
//      0                   1                   2                   3
//      0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//     +-+-+-+-+-------+-+-------------+-------------------------------+
//     |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
//     |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
//     |N|V|V|V|       |S|             |   (if payload len==126/127)   |
//     | |1|2|3|       |K|             |                               |
//     +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//     |     Extended payload length continued, if payload len == 127  |
//     + - - - - - - - - - - - - - - - +-------------------------------+
//     |                               |Masking-key, if MASK set to 1  |
//     +-------------------------------+-------------------------------+
//     | Masking-key (continued)       |          Payload Data         |
//     +-------------------------------- - - - - - - - - - - - - - - - +
//
// `encode_frame` writes one whole (FIN) masked client frame. `FrameReader`
// takes the server's bytes as they come and gives whole items: a message
// (fragments joined, text checked as UTF-8), or a control frame. It refuses
// what the RFC says must fail the connection, and caps a message at
// `kMaxMessageBytes` before buffering it, so a peer cannot make it hold more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/signaling/ws/ws_error.hpp"

namespace halvern::transport::signaling::ws {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// No server message is anywhere near this; a larger one fails the link.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
// "All control frames MUST have a payload length of 125 bytes or less."
inline constexpr std::size_t kMaxControlPayload = 125;

// Close codes (RFC 6455 section 7.4.1) this client sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

using MaskKey = std::array<std::uint8_t, 4>;

// The header size of a frame with this payload: 2, 4 or 10 bytes, and 4 more
// when masked.
[[nodiscard]] std::size_t frame_header_size(std::size_t payload_size, bool masked);

// Appends one final frame of `op` carrying `payload`, masked with `mask`
// ("All frames sent from client to server have this bit set to 1").
void encode_frame(std::string& out, Opcode op, std::string_view payload, MaskKey mask);

// The body of a close frame: the code in network order, then the reason
// (cut to fit the control frame limit at a UTF-8 character boundary).
[[nodiscard]] std::string close_payload(std::uint16_t code, std::string_view reason);

struct Item {
    enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    // Text: the message; Binary: the message's bytes; Ping and Pong: the
    // application data; Close: the reason.
    std::string payload;
    std::optional<std::uint16_t> close_code;  // Close with a body
};

class FrameReader {
public:
    // Takes more of the stream.
    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::string_view bytes) {
        feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }

    // The next whole item, nothing while more bytes are needed, or the
    // fault that fails the connection (the reader then stays failed).
    [[nodiscard]] std::expected<std::optional<Item>, WsError> next();

    // Whether the stream stands between frames with nothing buffered (a
    // stream that ends here ended cleanly).
    [[nodiscard]] bool at_boundary() const { return buffer_.size() == consumed_ && !in_message_; }
    // The close code to send when failing the connection after `next`
    // refused the stream.
    [[nodiscard]] std::uint16_t failure_close_code() const { return failure_code_; }

private:
    std::expected<std::optional<Item>, WsError> fail(WsError error, std::uint16_t code);
    void compact();

    std::string buffer_;
    std::size_t consumed_ = 0;
    bool in_message_ = false;  // a fragmented message is being joined
    Item::Kind message_kind_ = Item::Kind::Text;
    std::string message_;
    std::optional<WsError> failed_;
    std::uint16_t failure_code_ = kCloseProtocolError;
};

}  // namespace halvern::transport::signaling::ws

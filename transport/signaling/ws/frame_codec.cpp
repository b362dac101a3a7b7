#include "transport/signaling/ws/frame_codec.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "transport/signaling/ws/utf8.hpp"

namespace halvern::transport::signaling::ws {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsvBits = 0x70;
constexpr std::uint8_t kMaskBit = 0x80;

bool is_control(std::uint8_t opcode) { return (opcode & 0x08) != 0; }

bool is_known(std::uint8_t opcode) {
    switch (opcode) {
        case 0x0: case 0x1: case 0x2: case 0x8: case 0x9: case 0xA: return true;
        default: return false;
    }
}

// Codes a close frame may carry (section 7.4): not the ones reserved for
// local use (1005, 1006, 1015), not the unassigned range 1016-2999, nothing
// below 1000 or from 5000 up.
bool is_allowed_close_code(std::uint16_t code) {
    if (code < 1000 || code >= 5000) return false;
    if (code >= 1004 && code <= 1006) return false;
    if (code >= 1015 && code <= 2999) return false;
    return true;
}

std::uint64_t read_be(std::string_view bytes) {
    std::uint64_t v = 0;
    for (unsigned char c : bytes) v = (v << 8) | c;
    return v;
}

}  // namespace

std::size_t frame_header_size(std::size_t payload_size, bool masked) {
    std::size_t n = payload_size < 126 ? 2 : payload_size < 65536 ? 4 : 10;
    return masked ? n + 4 : n;
}

void encode_frame(std::string& out, Opcode op, std::string_view payload, MaskKey mask) {
    std::size_t start = out.size();
    std::size_t n = payload.size();
    out.reserve(start + frame_header_size(n, true) + n);
    out.push_back(static_cast<char>(kFin | static_cast<std::uint8_t>(op)));
    if (n < 126) {
        out.push_back(static_cast<char>(kMaskBit | n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(kMaskBit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(kMaskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t{n} >> shift) & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    std::size_t body = out.size();
    out.append(payload);
    // "transformed-octet-i = original-octet-i XOR masking-key-octet-(i MOD 4)"
    for (std::size_t i = 0; i < n; ++i) out[body + i] = static_cast<char>(out[body + i] ^ mask[i & 3]);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    out.append(utf8_prefix(reason, kMaxControlPayload - 2));
    return out;
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    compact();
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void FrameReader::compact() {
    if (consumed_ == 0) return;
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
    } else {
        buffer_.erase(0, consumed_);
    }
    consumed_ = 0;
}

std::expected<std::optional<Item>, WsError> FrameReader::fail(WsError error, std::uint16_t code) {
    failed_ = error;
    failure_code_ = code;
    return std::unexpected(std::move(error));
}

std::expected<std::optional<Item>, WsError> FrameReader::next() {
    if (failed_) return std::unexpected(*failed_);
    for (;;) {
        std::string_view rest = std::string_view(buffer_).substr(consumed_);
        if (rest.size() < 2) return std::nullopt;
        auto b0 = static_cast<std::uint8_t>(rest[0]);
        auto b1 = static_cast<std::uint8_t>(rest[1]);
        bool fin = (b0 & kFin) != 0;
        std::uint8_t opcode = b0 & 0x0F;
        // "MUST be 0 unless an extension is negotiated"; none is.
        if ((b0 & kRsvBits) != 0) return fail(WsError::protocol("reserved bits are set in a frame"), kCloseProtocolError);
        // "If an unknown opcode is received, the receiving endpoint MUST _Fail
        // the WebSocket Connection_."
        if (!is_known(opcode)) {
            return fail(WsError::protocol(fmt::format("unknown opcode {}", opcode)), kCloseProtocolError);
        }
        // "A client MUST close a connection if it detects a masked frame."
        if ((b1 & kMaskBit) != 0) return fail(WsError::protocol("a masked frame from the server"), kCloseProtocolError);

        std::uint64_t length = b1 & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            if (rest.size() < 4) return std::nullopt;
            length = read_be(rest.substr(2, 2));
            header = 4;
            // "the minimal number of bytes MUST be used to encode the length"
            if (length < 126) return fail(WsError::protocol("a frame length not in its shortest form"), kCloseProtocolError);
        } else if (length == 127) {
            if (rest.size() < 10) return std::nullopt;
            length = read_be(rest.substr(2, 8));
            header = 10;
            // "the most significant bit MUST be 0"
            if (length >> 63) return fail(WsError::protocol("a frame length with its top bit set"), kCloseProtocolError);
            if (length < 65536) return fail(WsError::protocol("a frame length not in its shortest form"), kCloseProtocolError);
        }

        if (is_control(opcode)) {
            // "All control frames MUST have a payload length of 125 bytes or
            // less and MUST NOT be fragmented."
            if (!fin) return fail(WsError::protocol("a fragmented control frame"), kCloseProtocolError);
            if (length > kMaxControlPayload) {
                return fail(WsError::protocol("a control frame longer than 125 bytes"), kCloseProtocolError);
            }
        } else {
            if (opcode == 0 && !in_message_) {
                return fail(WsError::protocol("a continuation frame outside a fragmented message"), kCloseProtocolError);
            }
            if (opcode != 0 && in_message_) {
                return fail(WsError::protocol("a new message before the fragmented one ended"), kCloseProtocolError);
            }
            std::uint64_t total = (in_message_ ? message_.size() : 0) + length;
            if (length > kMaxMessageBytes || total > kMaxMessageBytes) {
                return fail(WsError::of(WsErrorKind::Capacity,
                                        fmt::format("a message of at least {} bytes is over the limit of {} bytes",
                                                    total, kMaxMessageBytes)),
                            kCloseTooBig);
            }
        }

        if (rest.size() - header < length) return std::nullopt;
        std::string_view payload = rest.substr(header, static_cast<std::size_t>(length));
        consumed_ += header + static_cast<std::size_t>(length);

        if (is_control(opcode)) {
            Item item;
            if (opcode == 0x8) {
                item.kind = Item::Kind::Close;
                if (payload.size() == 1) return fail(WsError::protocol("a close frame with a one-byte body"), kCloseProtocolError);
                if (payload.size() >= 2) {
                    auto code = static_cast<std::uint16_t>(read_be(payload.substr(0, 2)));
                    if (!is_allowed_close_code(code)) {
                        return fail(WsError::protocol(fmt::format("a close frame with the code {}", code)),
                                    kCloseProtocolError);
                    }
                    item.close_code = code;
                    payload.remove_prefix(2);
                    if (!base::is_valid_utf8(payload)) {
                        return fail(WsError::of(WsErrorKind::Utf8, "in a close reason"), kCloseInvalidPayload);
                    }
                }
            } else {
                item.kind = opcode == 0x9 ? Item::Kind::Ping : Item::Kind::Pong;
            }
            item.payload.assign(payload);
            return item;
        }

        if (opcode != 0) message_kind_ = opcode == 0x1 ? Item::Kind::Text : Item::Kind::Binary;
        if (!fin) {
            message_.append(payload);
            in_message_ = true;
            continue;
        }
        Item item;
        item.kind = message_kind_;
        if (in_message_) {
            message_.append(payload);
            item.payload = std::move(message_);
            message_.clear();
            in_message_ = false;
        } else {
            item.payload.assign(payload);
        }
        // "the whole message MUST contain valid UTF-8"
        if (item.kind == Item::Kind::Text && !base::is_valid_utf8(item.payload)) {
            return fail(WsError::of(WsErrorKind::Utf8, "in a text message"), kCloseInvalidPayload);
        }
        return item;
    }
}

}  // namespace halvern::transport::signaling::ws

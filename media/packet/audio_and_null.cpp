// The audio packetizers and the pass-through one.
#include "media/packet/packetizer.hpp"

namespace pelago {

namespace {

// G.711, G.722, Opus: the frame cut into pieces of at most MTU bytes.
class CuttingPacketizer final : public Packetizer {
public:
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) override {
        std::vector<Payload> out;
        // The loop advances by the MTU, so an MTU of 0 would never end it; it gives no payloads
        // instead.
        if (mtu == 0) return out;
        // With an MTU of 160, a 400-byte frame gives payloads of 160, 160 and 80 bytes; an empty
        // frame skips the loop and gives none.
        for (std::size_t at = 0; at < frame.size(); at += mtu) {
            std::size_t n = std::min(mtu, frame.size() - at);
            out.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                             frame.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        return out;
    }
    [[nodiscard]] bool is_audio() const override { return true; }
    [[nodiscard]] MarkerRule marker_rule() const override { return MarkerRule::FromFrame; }
};

// The whole frame as one payload; `limited`: a frame over the MTU is refused.
class WholePacketizer final : public Packetizer {
public:
    WholePacketizer(bool limited, bool audio, MarkerRule rule) : limited_(limited), audio_(audio), rule_(rule) {}
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) override {
        std::vector<Payload> out;
        // Comes before the size limit, so an empty frame or an MTU of 0 gives an empty list rather
        // than an error, even when `limited_` is set.
        if (frame.empty() || mtu == 0) return out;
        // With an MTU of 1,200, a 1,201-byte frame is refused when limited; otherwise it goes out
        // whole.
        if (limited_ && frame.size() > mtu) return std::unexpected(PacketError(PacketError::Kind::ErrPayloadTooLarge));
        out.emplace_back(frame.begin(), frame.end());
        return out;
    }
    [[nodiscard]] bool is_audio() const override { return audio_; }
    [[nodiscard]] MarkerRule marker_rule() const override { return rule_; }

private:
    bool limited_;
    bool audio_;
    MarkerRule rule_;
};

}  // namespace

// The classes above are local to this source, so callers reach them through these two factories.
std::unique_ptr<Packetizer> make_cutting_packetizer() { return std::make_unique<CuttingPacketizer>(); }
std::unique_ptr<Packetizer> make_whole_packetizer(bool limited, bool audio, MarkerRule rule) {
    return std::make_unique<WholePacketizer>(limited, audio, rule);
}

}  // namespace pelago

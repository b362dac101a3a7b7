#pragma once
// The one place every frame of a game capturer passes: real frames from the
// window capture's handler, retained frames and black frames from the game
// capture thread. It refuses frames of a capture generation that is no
// longer live and frames that come during a background hold; `hold` of the
// session meets the frames here. Every field is under the one mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/time.hpp"
#include "capture/capturer/capture_channel.hpp"
#include "capture/capturer/pipeline_controls.hpp"

namespace halvern::capture {

// A consumer attached in place of the frame channel, with controls of its
// own. Nothing attaches one yet; the gate keeps the member and the branches
// that depend on it.
class TargetSource {
public:
    virtual ~TargetSource() = default;
    [[nodiscard]] virtual ControlsHandle controls() = 0;
    virtual void put_frame(CapturedFrame frame) = 0;
    virtual void clear_frame() = 0;
};

struct NativeSampleSlot {
    enum class State { asked, being_filled, filled };
    State state = State::asked;
    std::vector<std::uint8_t> buffer;
    std::uint32_t width = 0, height = 0;
    base::Instant arrival{};
};

struct HoldRecord {
    std::optional<base::Instant> at;
    std::optional<std::uint64_t> live_at_hold;
    std::uint64_t delivered_at_hold = 0;
    std::uint64_t arrived = 0;
    std::optional<base::Instant> last_arrival;
    bool in_force = false;  // the release marker: no release recorded for it yet
};

struct ReleaseRecord {
    std::optional<std::uint64_t> live_at_release;
    base::Instant at{};
    std::uint64_t epoch = 0;
    std::uint64_t delivered_at_release = 0;
};

enum class GateOutcome { delivered, refused, consumer_gone };

class FrameGate {
public:
    explicit FrameGate(CaptureSender sink) : sink(std::move(sink)) {}

    // What the frame handler hands over for its generation.
    GateOutcome offer_frame(std::uint64_t generation, CapturedFrame frame);
    // The handler's view before any work on a frame: whether its generation
    // is live, and whether a hold is on (then the arrival is counted).
    enum class Arrival { live, held, not_live };
    Arrival note_arrival(std::uint64_t generation, base::Instant at);
    // A black frame: refused while a capture is live or a hold is on.
    GateOutcome offer_black(CapturedFrame frame);
    // A retained frame of `generation` after the hold of `epoch`; refused
    // (with why) when a hold began, the generation is not live, or a fresh
    // frame went out since the release.
    GateOutcome offer_resend(std::uint64_t epoch, std::uint64_t generation, std::uint64_t delivered_at_release,
                             CapturedFrame frame, const char** why);
    // Stores an unscaled crop when a sample is asked for (never, until a
    // slot is attached).
    void store_native_sample(std::uint64_t generation, const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                             std::uint32_t height, base::Instant arrival);
    // Holds (true) or releases; false when the gate already is so.
    bool set_hold(bool hold, base::Instant now);
    // Closes the sink for good.
    void close();

    std::mutex mutex;
    std::optional<CaptureSender> sink;
    std::optional<std::uint64_t> live;
    std::uint64_t generation_counter = 0;
    std::uint64_t delivered = 0;
    bool held = false;
    std::uint64_t epoch = 0;
    HoldRecord hold_record;
    std::optional<ReleaseRecord> release_record;
    std::optional<NativeSampleSlot> native_sample;
    std::shared_ptr<TargetSource> target_source;

private:
    GateOutcome send_locked(CapturedFrame frame);
};

}  // namespace halvern::capture

#include "capture/game/frame_gate.hpp"

#include "base/log/log.hpp"

namespace halvern::capture {
namespace {
constexpr std::size_t kNativeSampleBudget = 134'217'728;
}

GateOutcome FrameGate::send_locked(CapturedFrame frame) {
    if (target_source) {
        target_source->put_frame(std::move(frame));
        ++delivered;
        return GateOutcome::delivered;
    }
    if (!sink) return GateOutcome::consumer_gone;
    if (sink->send(std::move(frame)) == SendOutcome::consumer_gone) {
        sink.reset();
        return GateOutcome::consumer_gone;
    }
    ++delivered;
    return GateOutcome::delivered;
}

GateOutcome FrameGate::offer_frame(std::uint64_t generation, CapturedFrame frame) {
    std::lock_guard lock(mutex);
    if (live != generation) return GateOutcome::refused;
    if (held) {
        ++hold_record.arrived;
        return GateOutcome::refused;
    }
    return send_locked(std::move(frame));
}

FrameGate::Arrival FrameGate::note_arrival(std::uint64_t generation, base::Instant at) {
    std::lock_guard lock(mutex);
    if (live != generation) return Arrival::not_live;
    if (held) {
        ++hold_record.arrived;
        hold_record.last_arrival = at;
        return Arrival::held;
    }
    return Arrival::live;
}

GateOutcome FrameGate::offer_black(CapturedFrame frame) {
    std::lock_guard lock(mutex);
    if (live || held) return GateOutcome::refused;
    return send_locked(std::move(frame));
}

GateOutcome FrameGate::offer_resend(std::uint64_t at_epoch, std::uint64_t generation,
                                    std::uint64_t delivered_at_release, CapturedFrame frame, const char** why) {
    std::lock_guard lock(mutex);
    if (held || epoch != at_epoch) {
        *why = "a new background hold began";
        return GateOutcome::refused;
    }
    if (live != generation) {
        *why = "the capture is no longer live";
        return GateOutcome::refused;
    }
    if (delivered != delivered_at_release) {
        *why = "a fresh frame passed meanwhile";
        return GateOutcome::refused;
    }
    return send_locked(std::move(frame));
}

void FrameGate::store_native_sample(std::uint64_t generation, const std::vector<std::uint8_t>& pixels,
                                    std::uint32_t width, std::uint32_t height, base::Instant arrival) {
    std::lock_guard lock(mutex);
    if (!native_sample || native_sample->state != NativeSampleSlot::State::asked) return;
    if (pixels.size() > kNativeSampleBudget) {
        HLOG_TRACE("halvern_embed", "native sample crop exceeds its pixel budget");
        return;
    }
    if (live != generation) {
        HLOG_TRACE("halvern_embed", "native sample ignored: its capture generation closed");
        return;
    }
    native_sample->state = NativeSampleSlot::State::being_filled;
    native_sample->buffer.assign(pixels.begin(), pixels.end());
    native_sample->width = width;
    native_sample->height = height;
    native_sample->arrival = arrival;
    native_sample->state = NativeSampleSlot::State::filled;
}

bool FrameGate::set_hold(bool hold, base::Instant now) {
    std::lock_guard lock(mutex);
    if (held == hold) return false;
    if (hold) {
        hold_record = HoldRecord{now, live, delivered, 0, std::nullopt, true};
        ++epoch;
    } else {
        release_record = ReleaseRecord{live, now, epoch, delivered};
        hold_record.in_force = false;
    }
    held = hold;
    return true;
}

void FrameGate::close() {
    std::lock_guard lock(mutex);
    live.reset();
    native_sample.reset();
    sink.reset();
}

}  // namespace halvern::capture

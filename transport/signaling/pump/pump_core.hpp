#pragma once
// The pump's own state and steps, shared by its source files.

#include <optional>
#include <string>

#include "base/random.hpp"
#include "base/runtime/async.hpp"
#include "transport/signaling/pump/pump.hpp"
#include "transport/signaling/pump/pump_end.hpp"

namespace halvern::transport::signaling::detail {

class Pump {
public:
    explicit Pump(PumpInputs inputs);
    base::rt::Awaitable<void> run();

private:
    enum class Verdict : std::uint8_t { Unjudged, Rarely, Often };

    struct End {
        PumpEnd why;
        std::string cause;
        std::optional<std::uint16_t> close_code;
    };

    [[nodiscard]] base::Duration silence_limit() const {
        return verdict_ == Verdict::Often ? in_.limits.silence_short : in_.limits.silence_long;
    }

    // Sources.
    base::rt::Awaitable<std::optional<End>> on_outbound(std::optional<AgentToServer> message);
    base::rt::Awaitable<std::optional<End>> on_frame(ws::ReadResult frame);
    base::rt::Awaitable<std::optional<End>> on_text(std::string text);
    std::optional<End> on_silence();
    void judge_cadence();

    // The bounded write of one message or frame, and its judgement.
    base::rt::Awaitable<WriteOutcome> write_within(const AgentToServer* message, const std::string* pong_payload);
    // Whether a write failed because the backend's close has been read,
    // though not yet taken from the frames ahead of it: the pump then writes
    // nothing more and ends by that close when it comes to it.
    bool refused_by_close(const WriteOutcome& outcome);

    // The goodbye; it always ends the pump.
    base::rt::Awaitable<End> say_goodbye(GoodbyeAsk ask);
    base::rt::Awaitable<base::Result<void>> goodbye_writes(const GoodbyeAsk& ask,
                                                           std::optional<AgentToServer>& in_flight,
                                                           std::uint64_t& ahead);
    base::rt::Awaitable<std::string> close_wait(const GoodbyeAsk& ask, base::Instant end_by);

    void finish(const End& end);

    PumpInputs in_;
    base::rt::Timers& timers_;
    base::SeededRandom random_;
    std::optional<base::rt::Receiver<ws::ReadResult>> frames_;
    base::Instant started_{};
    std::uint64_t sent_ = 0, received_ = 0, frames_in_ = 0, bytes_in_ = 0;
    std::optional<AgentToServer> pending_;
    std::optional<base::Instant> last_ping_;
    Verdict verdict_ = Verdict::Unjudged;
    base::Instant silence_deadline_{};
    bool goodbye_open_ = true;
    bool peer_closing_ = false;  // the backend's close is on its way to the pump
};

}  // namespace halvern::transport::signaling::detail

#pragma once
// The hand-over of one agent event to the signalling relay, which writes it
// on the live connection or holds it for the next one.

#include <functional>
#include <string>

#include "core/state/records/agent_events/event.hpp"

namespace halvern::core::agent_events {

// `send_or_hold`: puts one `agent_event` message on the relay's channel;
// true when the relay took it. Never blocks. The orchestrator's outbound
// handle is one.
class SignalingOutbound {
public:
    virtual ~SignalingOutbound() = default;
    virtual bool send_or_hold(const AgentEvent& event) = 0;
};

// Over the relay's channel: `try_put` hands one event's object text
// (`agent_event_object`, what the signalling message carries after "type")
// on without waiting and says false once the relay is gone (the agent is
// stopping), which is logged and leaves the fact queued.
class RelayOutbound final : public SignalingOutbound {
public:
    explicit RelayOutbound(std::function<bool(std::string message)> try_put) : try_put_(std::move(try_put)) {}
    bool send_or_hold(const AgentEvent& event) override;

private:
    std::function<bool(std::string)> try_put_;
};

}  // namespace halvern::core::agent_events

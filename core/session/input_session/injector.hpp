#pragma once
// The process's one input backend as the session driver calls it: the
// program gives the input backend's session ports (`input::SessionPorts`),
// tests their own. Every call may block in a driver; the backend serialises
// them itself.

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "capture/capturer/game_status.hpp"
#include "protocol/input_message.hpp"

namespace halvern::core::input_session {

// The game window's facts for game-only input; none for desktop input.
using InputContext = std::optional<capture::GameWindowFacts>;

class Injector {
public:
    virtual ~Injector() = default;
    // Injects one event.
    [[nodiscard]] virtual base::Result<void> apply_input(const protocol::InputMessage& event,
                                                         const InputContext& context) = 0;
    // One session's input starts on the backend.
    virtual void backend_session_start() = 0;
    // One session's input ends on the backend (paired with the start).
    virtual void backend_session_end() = 0;
    // Releases every key and button the backend holds, for every session.
    virtual void release_all() = 0;
    // Whether the backend moves the pointer.
    [[nodiscard]] virtual bool reads_cursor() = 0;
    // False for a key press whose code names no key the backend can press;
    // true for everything else.
    [[nodiscard]] virtual bool classify_key_press(const protocol::InputMessage& event, const InputContext& context) = 0;
};

using InputBackendHandle = std::shared_ptr<Injector>;

}  // namespace halvern::core::input_session

#include "core/session/program.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/overload.hpp"
#include "base/runtime/task.hpp"
#include "core/session/encode_thread.hpp"
#include "core/session/neighbour_tasks.hpp"

namespace halvern::core::session {

base::Result<std::unique_ptr<capture::Capturer>> make_session_capturer(const pipeline::CapturerFactories& factories,
                                                                       const game_access::CaptureMode& mode,
                                                                       std::shared_ptr<capture::GameStatus> status) {
    return std::visit(
        base::Overload{
            [&](const game_access::Desktop&) -> base::Result<std::unique_ptr<capture::Capturer>> {
                if (!factories.make_monitor_capturer) return base::fail("no monitor capture in this program");
                return factories.make_monitor_capturer();
            },
            [&](const game_access::GameWindow& w) -> base::Result<std::unique_ptr<capture::Capturer>> {
                if (!factories.make_game_capturer) return base::fail("no game-window capture in this program");
                return factories.make_game_capturer(capture::GameCaptureTarget{w.game, status});
            },
            [&](const game_access::GameWindowUnbound&) -> base::Result<std::unique_ptr<capture::Capturer>> {
                if (!factories.make_game_capturer) return base::fail("no game-window capture in this program");
                return factories.make_game_capturer(capture::GameCaptureTarget{std::nullopt, status});
            },
        },
        mode);
}

SessionInput session_input(std::shared_ptr<input::SessionPorts> ports) {
    return SessionInput{ports, ports, ports};
}

std::unique_ptr<SessionDriverImpl> make_session_driver(base::rt::Runtime& runtime, agent::Agent& agent,
                                                       SessionMedia media, SessionInput input, SessionExtras extras) {
    return make_session_driver(SessionRuntime{runtime.executor(), &runtime.timers(), &runtime.blocking()}, agent,
                               std::move(media), std::move(input), std::move(extras));
}

std::unique_ptr<SessionDriverImpl> make_session_driver(SessionRuntime rt, agent::Agent& agent, SessionMedia media,
                                                       SessionInput input, SessionExtras extras) {
    input_session::InputBackendHandle injector = input.injector;
    LaunchSeams seams;
    seams.spawn = [executor = rt.executor](std::string name, base::rt::Awaitable<void> task) {
        (void)base::rt::spawn(executor, std::move(name), std::move(task));
    };
    seams.calibrate = []() -> std::optional<std::string> {
        const char* value = std::getenv("HALVERN_CALIBRATE");
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    seams.encode_body = session_encode_body;
    add_program_neighbours(seams, ProgramNeighbours{extras.clipboard, rt.pool, rt.timers});
    add_input_neighbours(seams, InputNeighbours{std::move(input.cursor), std::move(input.focus), rt.timers});

    StartNeighbours neighbours{
        media.make_encoder,
        [factories = media.capturers](const game_access::CaptureMode& mode, std::shared_ptr<capture::GameStatus> status) {
            return make_session_capturer(factories, mode, std::move(status));
        },
        injector, extras.owner_hotkeys};

    AnswerDeps deps{
        .start_peer = webrtc_peer_starter(PeerSurroundings{.timers = rt.timers, .pool = rt.pool}),
        .session = SessionDeps{.offload = offload::Offload{offload::process_offload_book(),
                                                           base::detached_thread_starter(base::kDefaultThreadStack),
                                                           rt.timers},
                               .limits = {},
                               .neighbours = std::move(neighbours),
                               .seams = std::move(seams),
                               .timers = rt.timers,
                               .own_pid = extras.own_pid != 0 ? extras.own_pid
                                                              : static_cast<std::uint32_t>(::getpid())},
        .peer_setup_limit = kPeerSetupLimit};

    game_access::GameOnlyPolicy policy;
    if (agent.game_access) {
        std::lock_guard lock(agent.game_access->mutex);
        const agent::GameOnlyPolicy& p = agent.game_access->policy;
        policy = game_access::GameOnlyPolicy{p.game, p.game_only, p.game_only_for_guests};
    }
    auto driver = std::make_unique<SessionDriverImpl>(std::move(policy), std::move(injector), std::move(deps));
    SessionDriverImpl* d = driver.get();
    d->attach(agent);
    d->on_session_began(std::move(extras.session_began));
    d->place_link_shaper(std::move(extras.link_shaper));
    agent.driver = d;
    agent.live_sessions.driver = d;
    return driver;
}

}  // namespace halvern::core::session

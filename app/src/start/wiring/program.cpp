/*
 * Assembles the session driver from the media factories, input ports and extras it is given, then
 * installs it in the agent. make_session_driver collects the session's tasks as seams and the
 * start's needs as neighbours, moves both into AnswerDeps and hands those to SessionDriverImpl.
 * Absent parts leave their seam unset. One input reach account is made here at most, and the
 * heartbeat update, the start neighbours and the driver share it. Capturers are not made here: a
 * stored closure picks the factory by capture mode when it is called.
 */
#include "app/src/start/wiring/program.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/overload.hpp"
#include "base/runtime/task.hpp"
#include "core/session/session/encode_thread.hpp"
#include "core/session/session/neighbour_tasks.hpp"
#include "core/session/session/window_reader.hpp"

namespace halvern::core::session {

// Picks the factory by the alternative the mode holds. Each arm checks its factory before calling
// it, so a program built without that kind of capture gets a failed result. Only the game arms
// pass the status on; a desktop capture does not use it.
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
                // No game is bound yet, so the same factory is called with an empty game in the
                // target.
                return factories.make_game_capturer(capture::GameCaptureTarget{std::nullopt, status});
            },
        },
        mode);
}

SessionInput session_input(std::shared_ptr<input::SessionPorts> ports) {
    // One object fills four roles, each slot holding its own share of it. The values go by
    // position, so they must follow the field order of SessionInput. The null is the windows slot:
    // input made here has no own-window watch unless the caller sets one.
    return SessionInput{ports, ports, ports, nullptr, ports};
}

std::shared_ptr<input_reach::InputReach> make_input_reach(std::shared_ptr<input_reach::ReachSource> source,
                                                          agent::Agent& agent, const base::Clock& clock) {
    // The account reads the source by reference: one record keeps both.
    struct Held {
        Held(std::shared_ptr<input_reach::ReachSource> s, input_reach::ReachRecords records, const base::Clock& clock,
             const Disk& disk)
            : source(std::move(s)), reach(*source, std::move(records), clock, disk) {}
        // Must stay declared before reach. Members are initialised in declaration order, and reach
        // is built from *source; the parameter s has been moved from by then. Destruction runs the
        // other way, so the account goes before the source it reads.
        std::shared_ptr<input_reach::ReachSource> source;
        input_reach::InputReach reach;
    };
    // An agent without a disk of its own falls back to the system one. The record owns neither
    // disk nor clock, so both have to be kept alive elsewhere.
    const Disk& disk = agent.disk != nullptr ? *agent.disk : Disk::system();
    auto held = std::make_shared<Held>(std::move(source), input_reach::reach_records(agent.status, agent.settings),
                                       clock, disk);
    // This shared pointer points at the account but counts references on the whole Held record, so
    // any copy of it keeps the source alive too.
    return std::shared_ptr<input_reach::InputReach>(held, &held->reach);
}

std::function<input_reach::ReachState(const std::string&)> reach_update(std::shared_ptr<input_reach::InputReach> reach) {
    // The closure owns a share of the account and calls it unchecked, so reach must not be null;
    // make_session_driver calls this only after making one.
    return [reach = std::move(reach)](const std::string& session) { return reach->update_input_reach(session); };
}

std::unique_ptr<SessionDriverImpl> make_session_driver(base::rt::Runtime& runtime, agent::Agent& agent,
                                                       SessionMedia media, SessionInput input, SessionExtras extras) {
    // The pointers refer into the runtime, which must therefore outlive the driver's use of them.
    return make_session_driver(SessionRuntime{runtime.executor(), &runtime.timers(), &runtime.blocking()}, agent,
                               std::move(media), std::move(input), std::move(extras));
}

std::unique_ptr<SessionDriverImpl> make_session_driver(SessionRuntime rt, agent::Agent& agent, SessionMedia media,
                                                       SessionInput input, SessionExtras extras) {
    // Copied because it is needed twice: the start neighbours take a copy, and the driver then
    // takes this one by move.
    input_session::InputBackendHandle injector = input.injector;
    LaunchSeams seams;
    seams.spawn = [executor = rt.executor](std::string name, base::rt::Awaitable<void> task) {
        (void)base::rt::spawn(executor, std::move(name), std::move(task));
    };
    seams.calibrate = extras.calibrate;
    seams.encode_body = session_encode_body;
    seams.session_log = agent.session_log;
    seams.helper_launching = extras.helper_launching;
    std::shared_ptr<input_reach::InputReach> reach;
    // Without a reach readout this stays null, update_reach is left unset, and the neighbours and
    // the driver are handed the null account. With one, rt.timers is dereferenced and must not be
    // null.
    if (input.reach) {
        reach = make_input_reach(input.reach, agent, rt.timers->clock());
        seams.update_reach = reach_update(reach);
    }
    add_program_neighbours(seams, ProgramNeighbours{extras.clipboard, rt.pool, rt.timers});
    // Cursor and focus can be moved out because this is their last use; input.windows is still
    // read further down.
    add_input_neighbours(seams, InputNeighbours{std::move(input.cursor), std::move(input.focus), rt.timers});
    // The watch needs a pool as well as the window reader, since the closure dereferences the pool
    // pointer when it runs.
    if (input.windows && rt.pool != nullptr) {
        seams.own_windows = [windows = input.windows, timers = rt.timers,
                             pool = rt.pool](LaunchContext& ctx) -> std::optional<base::rt::Awaitable<void>> {
            const auto& session_input = ctx.started.input;
            return own_windows::watch_own_windows(session_input->own_window_guard,
                                                  std::make_shared<WatchedInput>(session_input), windows,
                                                  ctx.started.ending, *timers, *pool);
        };
    }

    // The capturer closure keeps its own copy of the factories, because it can be called after
    // this function has returned and media is gone.
    StartNeighbours neighbours{
        media.make_encoder,
        [factories = media.capturers](const game_access::CaptureMode& mode, std::shared_ptr<capture::GameStatus> status) {
            return make_session_capturer(factories, mode, std::move(status));
        },
        injector, extras.owner_hotkeys, reach};

    // Seams and neighbours are moved away here, so whatever a session needs in them must be set
    // above this point.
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
                                                              : static_cast<std::uint32_t>(::getpid()),
                               .window_reader = input.windows},
        .peer_setup_limit = kPeerSetupLimit};

    game_access::GameOnlyPolicy policy;
    if (agent.game_access) {
        // The lock covers only the copy of the policy. The driver is built from that snapshot
        // after the lock is released; an agent without game_access gives it a default policy.
        std::lock_guard lock(agent.game_access->mutex);
        const agent::GameOnlyPolicy& p = agent.game_access->policy;
        policy = game_access::GameOnlyPolicy{p.game, p.game_only, p.game_only_for_guests};
    }
    auto driver = std::make_unique<SessionDriverImpl>(std::move(policy), std::move(injector), std::move(deps));
    SessionDriverImpl* d = driver.get();
    d->attach(agent);
    d->on_session_began(std::move(extras.session_began));
    d->place_link_shaper(std::move(extras.link_shaper));
    d->place_input_reach(std::move(reach));
    // Both are plain pointers that own nothing; the returned unique_ptr is the owner. They are set
    // once the session hook, the link shaper and the reach account are in place.
    agent.driver = d;
    agent.live_sessions.driver = d;
    return driver;
}

}  // namespace halvern::core::session

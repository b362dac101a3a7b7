#pragma once
// The session driver as the orchestrator reaches it: the offer's answer,
// the game access of every session, the ends of live sessions without the
// orchestrator, and the release of all held input, over the orchestrator's
// state (`AgentHost` is the driver's view of that state).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime/async_fwd.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/session/game_access/access.hpp"
#include "core/session/session/answer.hpp"

namespace halvern::core::session {

class AgentHost final : public SessionHost {
public:
    // Tells the trusted-devices part that a session began (its kind, the
    // session id); none: nobody is told.
    using SessionBegan = std::function<void(std::string_view kind, std::string_view session)>;

    AgentHost(agent::Agent& agent, game_access::GameAccess& access, SessionBegan began = {},
              std::shared_ptr<transport::shaper::LinkShaper> shaper = nullptr)
        : agent_(agent), access_(access), began_(std::move(began)), shaper_(std::move(shaper)) {}

    std::optional<RequestView> pending_request(std::string_view session) override;
    std::optional<ClaimedRequest> claim_request(std::string_view session) override;
    DroppedRequest drop_request(std::string_view session) override;
    std::optional<KeyRecordView> key_record(std::string_view session) override;
    bool is_live(std::string_view session) override;
    std::size_t live_count() override;
    std::optional<std::string> name_viewer(std::string_view session, const ClaimedRequest& request,
                                           const std::optional<KeyRecordView>& key) override;
    void register_live(LiveParts live) override;
    void register_teardown(agent::TeardownEntry entry) override;
    std::function<void(agent::TeardownEntry)> lasting_teardowns() override;
    void register_job(offload::TeardownHandle handle) override;
    void give_up_setup(std::string_view session, const std::shared_ptr<base::rt::Watch<bool>>& peer_close,
                       agent::SharedPathVerdict& path, std::string_view reason) override;
    void journal_refused_start(std::string_view session, std::string_view reason) override;
    void register_proving(std::string_view session, std::optional<transport::webrtc::SignalQueueHandle> signals,
                          std::shared_ptr<base::rt::Watch<bool>> close) override;
    bool take_proving(std::string_view session) override;
    void emit_session_started(std::string_view session, std::int64_t telegram_user_id) override;
    void emit_session_ended(std::string_view session, std::string_view reason) override;
    void game_access_session_ended(std::string_view session) override;
    void session_began(std::string_view session) override;
    void start_admitted(std::string_view session) override;
    std::shared_ptr<game_access::CaptureTarget> decide_access(std::string_view session,
                                                              std::int64_t telegram_user_id) override;
    std::shared_ptr<game_access::RoleCell> role_cell(std::string_view session) override {
        return access_.session_role_cell(session);
    }
    std::shared_ptr<transport::shaper::LinkShaper> link_shaper() override { return shaper_; }
    agent::Outbox relay() override { return agent_.outbox; }
    std::shared_ptr<journal::Journal> journal() override { return agent_.journal; }
    base::rt::Sender<agent::SessionEvent> session_events() override { return agent_.session_events_tx; }

private:
    agent::Agent& agent_;
    game_access::GameAccess& access_;
    SessionBegan began_;
    std::shared_ptr<transport::shaper::LinkShaper> shaper_;
};

// A teardown job's entry whose flag follows the job's done signal.
[[nodiscard]] agent::TeardownEntry follow_job(offload::TeardownHandle handle);

class SessionDriverImpl final : public agent::SessionDriver {
public:
    SessionDriverImpl(game_access::GameOnlyPolicy policy, input_session::InputBackendHandle injector, AnswerDeps deps)
        : access_(std::move(policy)), injector_(std::move(injector)), deps_(std::move(deps)) {}

    void game_settings_changed(const agent::GameOnlyPolicy& policy, std::string_view reason) override;
    void game_access_session_ended(std::string_view session) override;
    void session_connected(std::string_view session) override;
    void offload_input_end(std::string_view session, std::int64_t telegram_user_id, agent::DriverSession& parts,
                           agent::RunningTeardowns& jobs) override;

    // The answer to an admitted first offer, awaited by the orchestrator.
    [[nodiscard]] base::rt::Awaitable<void> answer_offer(agent::Agent& agent, std::string session,
                                                         std::string offer) override;
    // The start of an answered session whose peer proved itself (or its
    // end, with `failed`), awaited by the orchestrator.
    [[nodiscard]] base::rt::Awaitable<void> start_proven(agent::Agent& agent, std::string session,
                                                         std::optional<std::string_view> failed) override;
    // One release of every held key and button, on a thread of its own,
    // followed in the orchestrator's teardown list.
    void release_all_input_detached(agent::Agent& agent, std::string_view why);
    // The same for the orchestrator's calls through its interface: the
    // agent attached with `attach`, or none to follow the job in.
    void release_all_input_detached(std::string_view why) override;
    void attach(agent::Agent& agent) { agent_ = &agent; }
    void on_session_began(AgentHost::SessionBegan began) { began_ = std::move(began); }
    // Every later session's socket goes behind this shaper; none: the
    // plain socket. Nothing in a normal build places one.
    void place_link_shaper(std::shared_ptr<transport::shaper::LinkShaper> shaper) { shaper_ = std::move(shaper); }

    // The process's one input reach account; none without a reach readout.
    void place_input_reach(std::shared_ptr<input_reach::InputReach> reach) { reach_ = std::move(reach); }
    [[nodiscard]] const std::shared_ptr<input_reach::InputReach>& input_reach() const { return reach_; }

    [[nodiscard]] game_access::GameAccess& game_access() { return access_; }

private:
    game_access::GameAccess access_;
    input_session::InputBackendHandle injector_;
    AnswerDeps deps_;
    agent::Agent* agent_ = nullptr;
    AgentHost::SessionBegan began_;
    std::shared_ptr<transport::shaper::LinkShaper> shaper_;
    std::shared_ptr<input_reach::InputReach> reach_;
};

}  // namespace halvern::core::session

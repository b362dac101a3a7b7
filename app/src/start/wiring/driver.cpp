#include "app/src/start/wiring/driver.hpp"

#include <thread>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/task.hpp"
#include "core/orchestrator/agent/access_journal.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/session/session/live_session.hpp"
#include "core/state/agent_text/person.hpp"

namespace halvern::core::session {

std::optional<RequestView> AgentHost::pending_request(std::string_view session) {
    auto it = agent_.pending_requests.find(std::string(session));
    if (it == agent_.pending_requests.end()) return std::nullopt;
    const quality::SessionPolicy& quality = it->second.quality;
    return RequestView{it->second.stun_servers, quality.name, quality.policy, it->second.telegram_user_id,
                       StartStanding{it->second.known_device(), it->second.owner}};
}

std::optional<ClaimedRequest> AgentHost::claim_request(std::string_view session) {
    auto it = agent_.pending_requests.find(std::string(session));
    if (it == agent_.pending_requests.end()) return std::nullopt;
    ClaimedRequest claimed{it->second.telegram_user_id,
                           it->second.name.empty() ? std::nullopt : std::optional<std::string>(it->second.name)};
    agent_.pending_requests.erase(it);
    return claimed;
}

DroppedRequest AgentHost::drop_request(std::string_view session) {
    const std::string id(session);
    DroppedRequest out;
    out.had_request = agent_.pending_requests.erase(id) > 0;
    out.admitted = agent_.admission_records.erase(id) > 0;
    if (out.admitted && agent_.admission) agent_.admission->session_ended(session);
    return out;
}

std::optional<KeyRecordView> AgentHost::key_record(std::string_view session) {
    auto it = agent_.admission_records.find(std::string(session));
    if (it == agent_.admission_records.end()) return std::nullopt;
    const agent::AdmissionRecord& record = it->second;
    KeyRecordView view;
    view.ks_text = record.key_status;
    if (record.verdict) {
        view.verdict = summary::KeyVerdict{record.verdict->code, record.verdict->detail.value_or(""),
                                           record.admit.value_or(""), record.mode};
    }
    if (it->second.identity) {
        view.signed_offer = true;
        view.person = KeyPersonView{it->second.identity->telegram_user_id, it->second.identity->first_name,
                                    it->second.identity->username};
    }
    return view;
}

void AgentHost::register_proving(std::string_view session, std::optional<transport::webrtc::SignalQueueHandle> signals,
                                 std::shared_ptr<base::rt::Watch<bool>> close) {
    agent_.proving_peers.insert_or_assign(std::string(session), agent::ProvingPeer{std::move(signals), std::move(close)});
}

bool AgentHost::take_proving(std::string_view session) {
    return agent_.proving_peers.erase(std::string(session)) > 0;
}

bool AgentHost::is_live(std::string_view session) { return agent_.live_sessions.map.contains(std::string(session)); }

std::size_t AgentHost::live_count() { return agent_.live_sessions.map.size(); }

namespace {

std::optional<std::string> text_of(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

}  // namespace

std::optional<std::string> AgentHost::name_viewer(std::string_view session, const ClaimedRequest& request,
                                                  const std::optional<KeyRecordView>& key) {
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    if (key && key->signed_offer && key->person && key->person->telegram_user_id == request.telegram_user_id) {
        HLOG_DEBUG(kTarget, "session names: the key record's (a signed session)", {"session", session},
                   {"telegram_user_id", request.telegram_user_id});
        first_name = key->person->first_name;
        username = key->person->username;
    } else {
        auto trimmed = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
            if (!v) return std::nullopt;
            std::string_view text = base::trim_blanks_and_line_breaks(*v);
            if (text.empty()) return std::nullopt;
            return text;
        };
        const transport::signaling::BindingInfo* binding = nullptr;
        if (agent_.last_bindings) {
            for (const auto& b : *agent_.last_bindings) {
                if (b.telegram_user_id == request.telegram_user_id) {
                    binding = &b;
                    break;
                }
            }
        }
        std::optional<std::string_view> user = trimmed(request.username);
        std::string_view username_from = user ? "request" : "none";
        if (!user && binding) {
            user = trimmed(binding->username);
            if (user) username_from = "binding";
        }
        std::optional<std::string_view> first;
        if (binding && binding->first_name) first = *binding->first_name;
        auto name = agent_text::person_display_name(request.telegram_user_id, first, user);
        if (binding) {
            HLOG_DEBUG("halvern_core::person_name", "viewer name for toasts and the window resolved",
                       {"session", session}, {"telegram_user_id", request.telegram_user_id},
                       {"name_source", agent_text::name_source_text(name.source)},
                       {"has_first_name", binding->first_name.has_value()}, {"username_from", username_from});
        } else {
            HLOG_WARN("halvern_core::person_name",
                      "starting session has no binding to name its viewer from; the toast falls back",
                      {"session", session}, {"telegram_user_id", request.telegram_user_id},
                      {"name_source", agent_text::name_source_text(name.source)}, {"username_from", username_from});
        }
        first_name = text_of(first);
        username = text_of(user);
    }
    // The window and the toasts list the viewer from here on; the session's
    // end takes the row out again.
    if (agent_.status) {
        std::lock_guard lock(agent_.status->mutex);
        agent_.status->status.live_sessions.push_back(
            agent::LiveSessionRow{std::string(session), username, first_name, std::nullopt, request.telegram_user_id,
                                  false});
    }
    return first_name;
}

void AgentHost::register_live(LiveParts live) {
    agent::LiveSession entry;
    entry.username = live.request.username;
    entry.first_name = live.first_name;
    entry.telegram_user_id = live.request.telegram_user_id;
    entry.started = agent_.clock().now();
    entry.ending = live.ending;
    entry.driver = live.driver;
    entry.peer_close = live.peer_close;
    entry.path = live.path;
    entry.signals = std::move(live.signals);
    agent_.live_sessions.map.insert_or_assign(live.session, std::move(entry));
}

void AgentHost::register_teardown(agent::TeardownEntry entry) {
    agent::prune_ended_sessions(*agent_.running_teardowns, std::move(entry));
}

std::function<void(agent::TeardownEntry)> AgentHost::lasting_teardowns() {
    return [jobs = agent_.running_teardowns](agent::TeardownEntry entry) {
        agent::prune_ended_sessions(*jobs, std::move(entry));
    };
}

agent::TeardownEntry follow_job(offload::TeardownHandle handle) {
    agent::TeardownEntry entry{agent::JobInfo{std::string(handle.info->session), std::string(handle.info->what), std::string(handle.info->why)},
                               std::make_shared<std::atomic<bool>>(handle.finished())};
    if (entry.done->load()) return entry;
    auto follow = [](offload::DoneReceiver done, std::shared_ptr<std::atomic<bool>> flag) -> base::rt::Awaitable<void> {
        while (!offload::is_done(done)) {
            if (!co_await done.changed()) break;
        }
        flag->store(true, std::memory_order_release);
    };
    if (auto here = base::rt::runtime_here()) {
        (void)base::rt::spawn(here->executor, "teardown-follow", follow(handle.done, entry.done));
    } else {
        std::thread([done = handle.done, flag = entry.done]() mutable {
            while (!offload::is_done(done)) {
                if (!done.blocking_changed()) break;
            }
            flag->store(true, std::memory_order_release);
        }).detach();
    }
    return entry;
}

void AgentHost::register_job(offload::TeardownHandle handle) { register_teardown(follow_job(std::move(handle))); }

void AgentHost::give_up_setup(std::string_view session, const std::shared_ptr<base::rt::Watch<bool>>& peer_close,
                              agent::SharedPathVerdict& path, std::string_view reason) {
    agent::give_up_session_setup(agent_, session, peer_close, path, reason, agent_.outbox);
}

void AgentHost::journal_refused_start(std::string_view session, std::string_view reason) {
    agent::journal_refused_session(agent_, session, reason);
}

void AgentHost::emit_session_started(std::string_view session, std::int64_t telegram_user_id) {
    agent::emit_agent_event(agent_, agent::OrchestratorEvent{agent::OrchestratorEvent::SessionStarted{
                                        std::string(session), telegram_user_id}});
}

void AgentHost::emit_session_ended(std::string_view session, std::string_view reason) {
    agent::emit_agent_event(agent_, agent::OrchestratorEvent{agent::OrchestratorEvent::SessionEnded{
                                        std::string(session), std::string(reason)}});
}

void AgentHost::game_access_session_ended(std::string_view session) { access_.game_access_session_ended(session); }

void AgentHost::session_began(std::string_view session) {
    if (began_) began_("session", session);
}

void AgentHost::start_admitted(std::string_view session) {
    if (agent_.session_log) agent_.session_log->session_log_admitted(session);
}

std::shared_ptr<game_access::CaptureTarget> AgentHost::decide_access(std::string_view session,
                                                                     std::int64_t telegram_user_id) {
    game_access::PinnedRole pinned;
    if (auto it = agent_.admission_records.find(std::string(session));
        it != agent_.admission_records.end() && it->second.key_id && it->second.identity) {
        pinned.role = it->second.identity->role == 0 ? game_access::AccessRole::owner : game_access::AccessRole::guest;
    }
    return access_.decide_session_access(session, telegram_user_id, pinned,
                                         agent_.last_bindings.value_or(std::vector<transport::signaling::BindingInfo>{}));
}

void SessionDriverImpl::game_settings_changed(const agent::GameOnlyPolicy& policy, std::string_view reason) {
    access_.game_settings_changed({policy.game, policy.game_only, policy.game_only_for_guests}, reason);
}

void SessionDriverImpl::game_access_session_ended(std::string_view session) { access_.game_access_session_ended(session); }

void SessionDriverImpl::session_connected(std::string_view session) { access_.session_connected(session); }

void SessionDriverImpl::offload_input_end(std::string_view session, std::int64_t telegram_user_id,
                                          agent::DriverSession& parts, agent::RunningTeardowns&) {
    auto* live = dynamic_cast<LiveDriverSession*>(&parts);
    if (live == nullptr) return;
    offload::offload_input_end(deps_.session.offload,
                               // The orchestrator has told the peer to close already.
                               offload::OrphanedSession{std::string(session), telegram_user_id, live->ending(),
                                                        live->input(), live->capturer(), [] {},
                                                        live->input_end_body()});
}

base::rt::Awaitable<void> SessionDriverImpl::answer_offer(agent::Agent& agent, std::string session, std::string offer) {
    AgentHost host(agent, access_, began_, shaper_);
    co_await session::answer_offer(std::move(session), std::move(offer), host, deps_);
}

base::rt::Awaitable<void> SessionDriverImpl::start_proven(agent::Agent& agent, std::string session,
                                                         std::optional<std::string_view> failed) {
    AgentHost host(agent, access_, began_, shaper_);
    co_await session::start_proven(std::move(session), failed, host, deps_);
}

void SessionDriverImpl::release_all_input_detached(agent::Agent& agent, std::string_view why) {
    offload::release_all_input_detached(
        deps_.session.offload,
        [&agent](offload::TeardownHandle h) { agent::prune_ended_sessions(*agent.running_teardowns, follow_job(std::move(h))); },
        injector_, why);
}

void SessionDriverImpl::release_all_input_detached(std::string_view why) {
    if (agent_ != nullptr) {
        release_all_input_detached(*agent_, why);
        return;
    }
    offload::release_all_input_detached(deps_.session.offload, [](offload::TeardownHandle) {}, injector_, why);
}

}  // namespace halvern::core::session

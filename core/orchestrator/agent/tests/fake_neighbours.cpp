#include "core/orchestrator/agent/tests/fake_neighbours.hpp"

#include <fmt/core.h>

#include "base/runtime/async.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/relay/relay.hpp"

namespace halvern::core::agent::testing {

void CallLog::add(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
}

std::size_t CallLog::count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
}

void FakeDriverSession::mark_input_refused(std::string_view why) {
    log_->add(fmt::format("mark_input_refused {}", why));
    refused = true;
}

ReportOutcome FakeDriverSession::final_report(const Outbox& outbox, std::string_view session) {
    log_->add(fmt::format("final_report {}", session));
    if (reported) return ReportOutcome::AfterFinal;
    reported = true;
    AgentToServer stats{AgentToServer::SessionStats{std::string(session), {}, true}};
    return relay::send_or_hold(outbox, std::move(stats)) ? ReportOutcome::Sent : ReportOutcome::OutboxGone;
}

ReportOutcome FakeDriverSession::stats_report(const Outbox& outbox, std::string_view session) {
    log_->add(fmt::format("stats_report {}", session));
    if (reported) return ReportOutcome::AfterFinal;
    AgentToServer stats{AgentToServer::SessionStats{std::string(session), {}, false}};
    return relay::send_or_hold(outbox, std::move(stats)) ? ReportOutcome::Sent : ReportOutcome::OutboxGone;
}

TeardownEntry FakeDriverSession::start_input_end(std::string_view session) {
    log_->add(fmt::format("input_end {}", session));
    TeardownEntry entry{JobInfo{std::string(session), "input-end", "-"}};
    jobs_done.push_back(entry.done);
    return entry;
}

void FakeDriverSession::start_capture_stop(std::string_view session, RunningTeardowns& jobs) {
    log_->add(fmt::format("capture_stop {}", session));
    TeardownEntry entry{JobInfo{std::string(session), "capture-stop", "-"}};
    jobs_done.push_back(entry.done);
    prune_ended_sessions(jobs, std::move(entry));
}

void FakeSessionDriver::game_settings_changed(const GameOnlyPolicy& policy, std::string_view reason) {
    log_->add(fmt::format("game_settings_changed {} {} {}", policy.game_only, policy.game_only_for_guests, reason));
}

void FakeSessionDriver::game_access_session_ended(std::string_view session) {
    log_->add(fmt::format("game_access_ended {}", session));
}

void FakeSessionDriver::session_connected(std::string_view session) {
    log_->add(fmt::format("session_connected {}", session));
}

void FakeSessionDriver::offload_input_end(std::string_view session, std::int64_t telegram_user_id,
                                          DriverSession& parts, RunningTeardowns& jobs) {
    log_->add(fmt::format("offload_input_end {} {}", session, telegram_user_id));
    parts.mark_input_refused("the orchestrator ended");
    prune_ended_sessions(jobs, parts.start_input_end(session));
    parts.start_capture_stop(session, jobs);
}

base::rt::Awaitable<void> FakeSessionDriver::start_proven(Agent& agent, std::string session,
                                                         std::optional<std::string_view> failed) {
    (void)agent;
    log_->add(fmt::format("start_proven {} {}", session, failed ? *failed : std::string_view("-")));
    co_return;
}

base::rt::Awaitable<void> FakeSessionDriver::answer_offer(Agent& agent, std::string session, std::string offer) {
    log_->add(fmt::format("answer_offer {}", session));
    if (hold) (void)co_await hold->recv();
    auto request = agent.pending_requests.extract(session);
    if (fail_start || request.empty()) {
        if (!request.empty() && agent.admission) agent.admission->session_ended(session);
        co_return;
    }
    auto queue = transport::webrtc::make_signal_queue(signal_cap);
    LiveSession live;
    live.telegram_user_id = request.mapped().telegram_user_id;
    if (!request.mapped().name.empty()) live.username = request.mapped().name;
    live.started = agent.timers->now();
    live.signals = std::move(queue.handle);
    auto parts = std::make_shared<FakeDriverSession>(log_);
    live.driver = parts;
    parts_of.insert_or_assign(session, parts);
    live.peer_close = std::make_shared<base::rt::Watch<bool>>(false);
    closes.insert_or_assign(session, std::make_shared<base::rt::WatchReceiver<bool>>(live.peer_close->subscribe()));
    peers.insert_or_assign(session, std::move(queue.peer));
    // As the real start does: the window lists the viewer, named by their
    // binding, from here on.
    {
        std::lock_guard lock(agent.status->mutex);
        std::optional<std::string> first_name;
        for (const auto& person : agent.status->status.bound) {
            if (person.telegram_user_id == live.telegram_user_id) first_name = person.first_name;
        }
        live.first_name = first_name;
        agent.status->status.live_sessions.push_back(
            LiveSessionRow{session, live.username, first_name, std::nullopt, live.telegram_user_id, false});
    }
    agent.live_sessions.map.insert_or_assign(session, std::move(live));
    (void)relay::send_or_hold(agent.outbox, AgentToServer{AgentToServer::Sdp{session, transport::signaling::SdpType::Answer,
                                                                          "answer:" + offer}});
}

RequestNote FakeAdmission::session_requested(std::string_view session, std::int64_t telegram_user_id,
                                             const std::optional<std::string>& display_name, Role role,
                                             const std::optional<std::string>& username,
                                             const std::optional<std::string>& nonce_pc) {
    log_->add(fmt::format("session_requested {} {} {} {} {} {}", session, telegram_user_id,
                                      display_name.value_or("-"), role == Role::Owner ? "owner" : "guest",
                                      username.value_or("-"), nonce_pc.value_or("-")));
    if (!sessions.insert(std::string(session)).second) return RequestNote{true, false};
    return RequestNote{false, want_batch};
}

FirstOfferDecision FakeAdmission::decide_first_offer(std::string_view session, std::string_view, 
                                                     const std::optional<base::json::Value>& proof, bool bound,
                                                     std::uint64_t age_ms) {
    log_->add(fmt::format("decide_first_offer {} bound={} proof={} age={}", session, bound,
                                      proof.has_value(), age_ms));
    decided.insert(std::string(session));
    if (next_decision) return *std::exchange(next_decision, std::nullopt);
    FirstOfferDecision admit;
    admit.outcome = FirstOfferDecision::Outcome::Admit;
    admit.verdict = Verdict{"signed", std::nullopt};
    return admit;
}

std::optional<Verdict> FakeAdmission::decide_reoffer(std::string_view session, std::string_view,
                                                     const std::optional<base::json::Value>& proof) {
    log_->add(fmt::format("decide_reoffer {} proof={}", session, proof.has_value()));
    return reoffer_verdict;
}

void FakeAdmission::forget_expired_pair_request() { log_->add("forget_expired_pair_request"); }

void FakeAdmission::pair_request_on_screen(std::optional<std::string_view> request_id) {
    log_->add(fmt::format("pair_request_on_screen {}", request_id.value_or("-")));
}

std::string FakeAdmission::on_pair_request(std::string_view request_id, std::int64_t user,
                                           const std::optional<std::string>&, const std::optional<std::string>&,
                                           const std::optional<base::json::Value>& viewer_key) {
    log_->add(fmt::format("on_pair_request {} {} key={}", request_id, user, viewer_key.has_value()));
    auto& hold = pair_requests[std::string(request_id)];
    if (hold.telegram_user_id == 0) hold.telegram_user_id = user;
    waiting.insert(std::string(request_id));
    return key_fate;
}

void FakeAdmission::pc_allow_expired() { log_->add("pc_allow_expired"); }

void FakeAdmission::pc_allow_check(std::optional<std::string_view> request_id, std::int64_t user,
                                   transport::signaling::OwnerRequestStatus state, std::optional<std::uint64_t> left_ms) {
    log_->add(fmt::format("pc_allow_check {} {} {} {}", request_id.value_or("-"), user,
                                      transport::signaling::wire_text(state),
                                      left_ms ? fmt::format("{}", *left_ms) : std::string("-")));
}

std::vector<std::uint64_t> FakeAdmission::bound_after_pc_allow(std::int64_t user) {
    log_->add(fmt::format("bound_after_pc_allow {}", user));
    auto found = pc_allow_keys.extract(user);
    return found.empty() ? std::vector<std::uint64_t>{} : std::move(found.mapped());
}

std::vector<std::pair<std::string, Role>> FakeAdmission::owners_changed(std::optional<std::int64_t> owner) {
    log_->add(fmt::format("owners_changed {}", owner ? fmt::format("{}", *owner) : std::string("-")));
    std::vector<std::pair<std::string, Role>> out;
    for (const auto& id : decided) out.emplace_back(id, Role::Guest);
    return out;
}

std::optional<PartyAck> FakeAdmission::party_join(const base::json::Value&) {
    log_->add("party_join");
    return party_answer;
}

std::optional<PartyAck> FakeAdmission::party_leave(std::string_view party_id) {
    log_->add(fmt::format("party_leave {}", party_id));
    return party_answer;
}

void FakeAdmission::session_ended(std::string_view session) {
    log_->add(fmt::format("admission_session_ended {}", session));
    sessions.erase(std::string(session));
    std::erase_if(entries, [&](const AdmissionEntry& e) { return e.session == session; });
}

void FakeAdmission::binding_rule(std::string_view why, std::set<std::int64_t>& people_taken, bool& keys_denied) {
    log_->add(fmt::format("binding_rule {}", why));
    people_taken.insert(rule_takes.begin(), rule_takes.end());
    keys_denied = keys_denied || rule_denies;
}

std::optional<AdmissionMode> FakeAdmission::refusal_key_mode(std::string_view code) {
    auto found = modes.find(std::string(code));
    if (found == modes.end()) return std::nullopt;
    return found->second;
}

bool FakeAdmission::first_offer_decided(std::string_view session) { return decided.contains(std::string(session)); }

std::uint64_t FakeAdmission::count_unknown_sessions() { return unknown; }

void FakeAdmission::on_file_job_done(TrustedJobResult result, std::uint64_t unknown_sessions, journal::Journal*) {
    log_->add(fmt::format("file_job_done {} {}", result.job, unknown_sessions));
    jobs_done.push_back(result.job);
}

void FakeAdmission::set_pairing_panel_open(bool open, std::string_view why) {
    log_->add(fmt::format("panel {} {}", open, why));
}

std::optional<NonceBatch> FakeKeyStore::issue_batch(std::uint64_t now_ms) {
    asked_at_ms.push_back(now_ms);
    if (random_fails) return std::nullopt;
    ++batches;
    NonceBatch batch{batches, {}};
    for (int i = 0; i < 4; ++i) batch.nonces.push_back(fmt::format("nonce{}-{}", batches, i));
    return batch;
}

void FakeSessionDriver::release_all_input_detached(std::string_view why) {
    log_->add(fmt::format("release_all {}", why));
}

std::optional<PairRequestHold> FakeAdmission::pair_request_entry(std::string_view request_id) {
    auto found = pair_requests.find(std::string(request_id));
    if (found == pair_requests.end()) return std::nullopt;
    return found->second;
}

std::optional<PairRequestHold> FakeAdmission::waiting_pair_request(std::string_view request_id) {
    if (!waiting.contains(std::string(request_id))) return std::nullopt;
    return pair_request_entry(request_id);
}

PcRole FakeAdmission::person_role_on_pc(std::int64_t user) {
    auto found = roles.find(user);
    return found == roles.end() ? PcRole::Unknown : found->second;
}

std::optional<bool> FakeAdmission::has_working_owner_key(std::int64_t user) {
    if (!trusted.keys_loaded) return std::nullopt;
    return owner_keys.contains(user);
}

AllowPlan FakeAdmission::plan_allow_key_write(std::int64_t user, const std::optional<HeldPairKey>& key,
                                              bool not_owner, bool via) {
    log_->add(fmt::format("plan_allow {} {} {} {}", user, key.has_value(), not_owner, via));
    if (plan) return *plan;
    return AllowPlan{.kind = key ? AllowPlan::Kind::Writes : AllowPlan::Kind::NoKey};
}

bool FakeAdmission::answer_pair_request(std::string_view request_id) {
    log_->add(fmt::format("answer_pair_request {}", request_id));
    return waiting.contains(std::string(request_id));
}

AllowPairRecord FakeAdmission::allow_pair_request(std::string_view request_id, std::optional<std::int64_t> person,
                                                  Role role, bool non_owner_connected, bool second_step) {
    log_->add(fmt::format("allow {} {} {} {} {}", request_id, person ? fmt::format("{}", *person) : "-",
                                      role == Role::Owner ? "owner" : "guest", non_owner_connected, second_step));
    AllowPairRecord record = allow;
    record.second_step = second_step;
    record.via_pc_allow = record.via_pc_allow || non_owner_connected;
    if (!waiting.contains(std::string(request_id))) {
        record.refused = true;
        return record;
    }
    const auto& hold = pair_requests[std::string(request_id)];
    if (hold.key && !record.refused && !record.role_refused && !record.second_step_required) {
        record.with_key = true;
        if (!record.key_id) {
            record.key_id = hold.key->key_id;
            record.digest = hold.key->digest;
        }
        if (!record.staged_ticket) record.staged_ticket = next_ticket++;
    }
    return record;
}

void FakeAdmission::pairing_request_ended(std::string_view request_id) {
    log_->add(fmt::format("pairing_request_ended {}", request_id));
    waiting.erase(std::string(request_id));
}

void FakeAdmission::queue_admission_change(std::uint64_t ticket) {
    log_->add(fmt::format("queue_change {}", ticket));
    queued.push_back(ticket);
}

bool FakeAdmission::person_unbound(std::int64_t user, std::optional<Role> role, UnbindBy by,
                                   std::uint64_t unknown_sessions) {
    log_->add(fmt::format("person_unbound {} {} {} {}", user,
                                      !role ? "unknown" : *role == Role::Owner ? "owner" : "guest",
                                      by == UnbindBy::Server ? "server" : "pc", unknown_sessions));
    return true;
}

LandingEffects FakeAdmission::settle_admission_landing(const LandedChange& landed) {
    log_->add(fmt::format("settle_landing {}", landed.ticket));
    settled_tickets.push_back(landed.ticket);
    auto found = landings.find(landed.ticket);
    if (found == landings.end()) return {};
    return found->second;
}

void FakeAdmission::bindings_changed(std::string_view why, const TrustList& current) {
    log_->add(fmt::format("bindings_changed {} {}", why, current.size()));
    trust_list = current;
}

void FakeAdmission::queue_first_use_snapshot(std::vector<SnapshotEntry> people) {
    log_->add(fmt::format("first_use_snapshot {}", people.size()));
    snapshots.push_back(std::move(people));
}

std::optional<TrustedRefusal> FakeAdmission::refuse_session_window(std::optional<std::uint64_t> token,
                                                                   std::string_view op) {
    log_->add(fmt::format("window_check {}", op));
    if (unsigned_live > 0 || token != window_token) return TrustedRefusal::Session;
    return std::nullopt;
}

std::optional<TrustedRefusal> FakeAdmission::check_owner_device(std::string_view op) {
    log_->add(fmt::format("owner_device_check {}", op));
    if (!owner_device) return TrustedRefusal::NoOwnerDevice;
    return std::nullopt;
}

std::optional<viewer_keys::StoreRefusal> FakeAdmission::remove_key_at_pc(const text::KeyId& key) {
    if (!listed_keys.contains(key.text)) return viewer_keys::StoreRefusal::with(viewer_keys::StoreRefusal::Code::NotFound, key.text);
    log_->add(fmt::format("deny_walk {}", key.text.substr(0, 8)));
    return std::nullopt;
}

std::expected<FakeAdmission::PersonKeys, viewer_keys::StoreRefusal> FakeAdmission::person_keys(std::int64_t user) {
    if (!list_readable) return std::unexpected(viewer_keys::StoreRefusal::of(viewer_keys::StoreRefusal::Code::Damaged));
    auto found = keys_of.find(user);
    return found == keys_of.end() ? PersonKeys{} : found->second;
}

std::expected<bool, viewer_keys::StoreRefusal> FakeAdmission::remove_person_at_pc(std::int64_t user) {
    log_->add(fmt::format("remove_person {}", user));
    return keys_of.erase(user) > 0;
}

std::optional<TrustedRefusal> FakeAdmission::allow_attempt(std::int64_t user, const text::KeyId& key, bool owner_here,
                                                           Role pressed, bool second_step) {
    log_->add(fmt::format("allow_attempt {} {} {} {}", user, owner_here,
                                      pressed == Role::Owner ? "owner" : "guest", second_step));
    if (!attempts.contains({user, key.text})) return TrustedRefusal::Expired;
    if (owner_here && !second_step) return TrustedRefusal::SecondStep;
    return std::nullopt;
}

FakeAdmission::AttemptDrop FakeAdmission::drop_attempt(std::int64_t user, const text::KeyId& key) {
    if (!list_readable) return AttemptDrop::NotOpen;
    return attempts.erase({user, key.text}) > 0 ? AttemptDrop::Dropped : AttemptDrop::NotFound;
}

void FakeAdmission::publish_view(std::string_view why) { log_->add(fmt::format("publish_view {}", why)); }

std::expected<bool, viewer_keys::StoreRefusal> FakeAdmission::store_leave_party(std::string_view party_id,
                                                                                std::string_view why) {
    log_->add(fmt::format("leave_party {} {}", party_id, why));
    if (!list_readable) return std::unexpected(viewer_keys::StoreRefusal::of(viewer_keys::StoreRefusal::Code::Damaged));
    return parties.erase(std::string(party_id)) > 0;
}

void FakeAdmission::enqueue_op(std::string_view op, TrustedAsk ask, base::rt::OneshotSender<TrustedAnswer> reply) {
    (void)ask;
    log_->add(fmt::format("enqueue {}", op));
    ops.emplace_back(op);
    replies.push_back(std::move(reply));
}

}  // namespace halvern::core::agent::testing

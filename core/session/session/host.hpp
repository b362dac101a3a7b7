#pragma once
// The orchestrator's side of a session's answer, start and end, as the
// session driver uses it: the pending request, the device-key record, the
// live-session table, the teardown list and the desktop side's events.
// `AgentHost` gives it over the orchestrator's state; tests give their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/orchestrator/agent/session_event.hpp"
#include "core/orchestrator/offload/job.hpp"
#include "core/quality/quality/policy.hpp"
#include "core/session/game_access/target.hpp"
#include "core/session/session/peer.hpp"
#include "core/session/session/start_bound.hpp"
#include "core/session/summary/summary.hpp"
#include "core/state/records/journal/journal.hpp"

namespace halvern::core::session {

class LiveDriverSession;

// What the answer copies out of a pending request.
struct RequestView {
    std::vector<std::string> ice_urls;
    std::string profile_id;
    std::shared_ptr<const quality::QualityPolicy> policy;
    std::int64_t telegram_user_id = 0;
    StartStanding standing;
};

// What the launch takes when it claims the request.
struct ClaimedRequest {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> username;
};

struct KeyPersonView {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
};

// The device-key record of an admitted session.
struct KeyRecordView {
    std::optional<std::string> ks_text;
    std::optional<summary::KeyVerdict> verdict;
    bool signed_offer = false;
    std::optional<KeyPersonView> person;
};

// What the failure road found when it dropped the request.
struct DroppedRequest {
    bool had_request = false;
    bool admitted = false;
};

// The live session as the launch registers it.
struct LiveParts {
    std::string session;
    ClaimedRequest request;
    std::optional<std::string> first_name;
    std::shared_ptr<LiveDriverSession> driver;
    std::shared_ptr<std::atomic<bool>> ending;
    std::shared_ptr<base::rt::Watch<bool>> peer_close;
    std::shared_ptr<agent::SharedPathVerdict> path;
    std::optional<transport::webrtc::SignalQueueHandle> signals;
};

class SessionHost {
public:
    virtual ~SessionHost() = default;
    [[nodiscard]] virtual std::optional<RequestView> pending_request(std::string_view session) = 0;
    // Takes the request out of the pending table; none when it is gone.
    [[nodiscard]] virtual std::optional<ClaimedRequest> claim_request(std::string_view session) = 0;
    // The failure road's removals: the request, the admission's knowledge
    // of the session (told that it ended) and its device-key record.
    virtual DroppedRequest drop_request(std::string_view session) = 0;
    [[nodiscard]] virtual std::optional<KeyRecordView> key_record(std::string_view session) = 0;
    [[nodiscard]] virtual bool is_live(std::string_view session) = 0;
    [[nodiscard]] virtual std::size_t live_count() = 0;
    // Names the viewer for the window and the toasts (the binding list's
    // lock held inside) and appends the live viewer; the first name chosen.
    virtual std::optional<std::string> name_viewer(std::string_view session, const ClaimedRequest& request,
                                                   const std::optional<KeyRecordView>& key) = 0;
    virtual void register_live(LiveParts live) = 0;
    virtual void register_teardown(agent::TeardownEntry entry) = 0;
    // The same registration for a task that outlives the session's start
    // (and with it this view): it holds what it registers into.
    [[nodiscard]] virtual std::function<void(agent::TeardownEntry)> lasting_teardowns() {
        return [this](agent::TeardownEntry entry) { register_teardown(std::move(entry)); };
    }
    // A job that reports its end through its done signal.
    virtual void register_job(offload::TeardownHandle handle) = 0;
    // The orchestrator's give-up of a start before the session entered the
    // table: the viewer and the backend are told why.
    virtual void give_up_setup(std::string_view session, const std::shared_ptr<base::rt::Watch<bool>>& peer_close,
                               agent::SharedPathVerdict& path, std::string_view reason) = 0;
    virtual void emit_session_started(std::string_view session, std::int64_t telegram_user_id) = 0;
    virtual void emit_session_ended(std::string_view session, std::string_view reason) = 0;
    virtual void game_access_session_ended(std::string_view session) = 0;
    // What the session captures, decided at its start, and its role cell.
    [[nodiscard]] virtual std::shared_ptr<game_access::CaptureTarget> decide_access(std::string_view session,
                                                                                     std::int64_t telegram_user_id) = 0;
    [[nodiscard]] virtual std::shared_ptr<game_access::RoleCell> role_cell(std::string_view session) = 0;
    virtual void session_began(std::string_view session) = 0;
    // The start took its place among the sessions the PC runs (before any
    // socket or peer is made for it): from here its lines are kept.
    virtual void start_admitted(std::string_view session) { (void)session; }
    [[nodiscard]] virtual std::shared_ptr<transport::shaper::LinkShaper> link_shaper() = 0;
    [[nodiscard]] virtual agent::Outbox relay() = 0;
    // Journals a start refused before it began (the PC was busy) as a
    // session of the request's person that ended at once with `reason`.
    virtual void journal_refused_start(std::string_view session, std::string_view reason) {
        (void)session;
        (void)reason;
    }
    // A first offer answered whose peer is still proving that the viewer
    // holds its certificate: the orchestrator sends the viewer's candidates
    // to it, and tells it to close when the session ends meanwhile.
    virtual void register_proving(std::string_view session,
                                  std::optional<transport::webrtc::SignalQueueHandle> signals,
                                  std::shared_ptr<base::rt::Watch<bool>> close) {
        (void)session;
        (void)signals;
        (void)close;
    }
    // Takes the proving peer back out: false when the session ended
    // meanwhile (its peer told to close already).
    [[nodiscard]] virtual bool take_proving(std::string_view session) {
        (void)session;
        return true;
    }
    // The connection journal when it runs; none otherwise.
    [[nodiscard]] virtual std::shared_ptr<journal::Journal> journal() { return nullptr; }
    [[nodiscard]] virtual base::rt::Sender<agent::SessionEvent> session_events() = 0;
};

}  // namespace halvern::core::session

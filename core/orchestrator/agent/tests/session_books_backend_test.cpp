// A viewer session's books against the stand-in backend in live mode over
// real TLS on 127.0.0.1: each way a session is refused, expires or ends as
// the backend hears it (the final session_stats, then session_end with its
// reason and detail) and as connections.jsonl in a temporary folder keeps
// it, with the admission holding nothing of the session afterwards; the
// session driver's events and the viewer's candidates on their way to the
// peer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/orchestrator/agent/tests/connection_rig.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kAnna = 7;

// The backend lists Anna (7) as a guest bound to the PC.
devbackend::ServerOptions live() {
    devbackend::ServerOptions options;
    options.live = true;
    options.ready.bindings = json::array(
        {{{"telegram_user_id", kAnna}, {"role", "guest"}, {"first_name", "Anna"}, {"username", "anna_k"}}});
    return options;
}

std::string request_of(std::string_view session, std::int64_t user = kAnna) {
    return json{{"type", "session_request"},
                {"session_id", session},
                {"telegram_user_id", user},
                {"username", "anna_k"},
                {"turn", {{"urls", {"stun:stun.test"}}, {"username", "u"}, {"credential", "c"}}}}
        .dump();
}

std::string offer_of(std::string_view session, std::string_view sdp = "v=0") {
    return json{{"type", "sdp"}, {"session_id", session}, {"sdp_type", "offer"}, {"sdp", sdp}}.dump();
}

std::string candidate_of(std::string_view session, int n) {
    return json{{"type", "ice"},
                {"session_id", session},
                {"candidate",
                 {{"candidate", fmt::format("candidate:{} 1 udp 2122260223 10.0.0.{} 5000 typ host", n, n)},
                  {"sdpMid", "0"},
                  {"sdpMLineIndex", 0}}}}
        .dump();
}

// An agent on the stand-in backend that journals into connections.jsonl
// in a temporary folder; Anna was bound in its last run already, so the
// journal holds only what the sessions write.
struct BooksRig {
    BooksRig() : rig(live()) {
        rig.agent->journal = journal::open_journal(file, rig.clock.wall_unix_ms());
        transport::signaling::BindingInfo anna;
        anna.telegram_user_id = kAnna;
        anna.role = Role::Guest;
        anna.first_name = "Anna";
        anna.username = "anna_k";
        rig.agent->last_bindings = std::vector<transport::signaling::BindingInfo>{anna};
    }

    // The link is up and the agent's side of it takes what it sends.
    [[nodiscard]] bool up() {
        rig.start();
        return base::testing::eventually([&] { return rig.logs->containing("signaling link up").size() >= 1; });
    }
    [[nodiscard]] bool send(const std::string& text) { return rig.server.send(text); }
    [[nodiscard]] bool requested(std::string_view session) {
        return base::testing::eventually(
            [&] { return rig.calls->count(fmt::format("session_requested {}", session)) == 1; });
    }
    // The session is live, its answer at the backend.
    [[nodiscard]] bool started(std::string_view session) {
        if (!send(request_of(session)) || !send(offer_of(session))) return false;
        auto answer = rig.server.expect("sdp", [&](const json& m) { return m.value("session_id", "") == session; });
        return answer.has_value();
    }
    // Session s1 is live and its viewer receiving: the journal has opened
    // its entry.
    [[nodiscard]] bool watching() {
        if (!up() || !started("s1")) return false;
        send_connected(rig.agent->session_events_tx, "s1");
        return entries(1).size() == 1;
    }
    // The journal's last line once it holds a closed entry whose reason
    // `done` accepts (any closed one when none is given).
    json last_closed(std::function<bool(const json&)> done = {}) {
        json last;
        (void)base::testing::eventually([&] {
            auto written = entries(1);
            if (written.empty() || !written.back().contains("end")) return false;
            last = written.back();
            return !done || done(last);
        });
        return last;
    }
    [[nodiscard]] bool forgotten(std::string_view session) {
        return base::testing::eventually(
            [&] { return rig.calls->count(fmt::format("admission_session_ended {}", session)) == 1; });
    }
    // What the backend has heard of the session's end: its session_stats
    // ("stats final" or "stats") and session_end ("end REASON") frames in
    // order, once a session_end came.
    std::vector<std::string> heard(std::string_view session) {
        (void)rig.server.expect("session_end", [&](const json& m) { return m.value("session_id", "") == session; });
        std::vector<std::string> out;
        for (const auto& f : rig.server.frames()) {
            if (f.json.value("session_id", "") != session) continue;
            if (f.kind() == "session_stats") out.push_back(f.json.value("final", false) ? "stats final" : "stats");
            if (f.kind() == "session_end") out.push_back("end " + f.json.value("reason", ""));
        }
        return out;
    }
    // The session's last session_end at the backend.
    json end_of(std::string_view session) {
        json end = json::object();
        for (const auto& f : rig.server.frames()) {
            if (f.kind() == "session_end" && f.json.value("session_id", "") == session) end = f.json;
        }
        return end;
    }
    // The journal's entries once `count` lines are written.
    std::vector<json> entries(std::size_t count) {
        std::vector<json> out;
        for (const auto& line : lines_once_written(file, count)) out.push_back(json::parse(line, nullptr, false));
        return out;
    }
    // The written journal's kinds, with the reason of the entries that
    // have one: "declined_unknown", "session viewer_left".
    std::vector<std::string> kinds(std::size_t count) {
        std::vector<std::string> out;
        for (const auto& e : entries(count)) {
            std::string line = e.value("kind", "?");
            if (e.contains("reason")) line += " " + e.value("reason", "");
            out.push_back(std::move(line));
        }
        return out;
    }
    void finish() {
        rig.server.drop(devbackend::Drop::Reset);
        (void)rig.join();
    }

    platform::TempDir dir;
    std::filesystem::path file = dir.path() / journal::kFileName;
    ConnectionRig rig;
};

FirstOfferDecision refused(std::string code, std::optional<std::string> detail) {
    FirstOfferDecision d;
    d.verdict = Verdict{std::move(code), std::move(detail)};
    return d;
}

// Every family of refusal that reaches the backend: the admission's
// refusal of a first offer (the key mode it was decided under in the
// detail, strict-mode refusals of a bound person journaled as declined
// attempts), a request on pause, an offer with no request, a person no
// longer bound at the offer, and a live session's re-offer refused by the
// admission or not taken by its peer.
TEST(SessionBooksBackend, EachRefusalReachesTheBackendWithItsReasonAndDetailAndTheJournalAsItsKind) {
    enum class Road { FirstOffer, OnPause, PausedAtOffer, NoRequest, UnboundAtOffer, Reoffer, ReofferNotTaken };
    struct Row {
        const char* name;
        Road road;
        std::optional<FirstOfferDecision> decision;
        std::optional<Verdict> reoffer;
        std::map<std::string, AdmissionMode> modes;
        std::vector<std::string> heard;
        json detail;  // null: none
        std::vector<std::string> journal;
    };
    const std::map<std::string, AdmissionMode> strict = {
        {"key_unknown", AdmissionMode::Strict}, {"key_required", AdmissionMode::Strict},
        {"admit_refused", AdmissionMode::Strict}, {"fingerprint_changed", AdmissionMode::Strict}};
    const std::vector<Row> rows = {
        {"an unknown key in strict mode", Road::FirstOffer, refused("key_unknown", std::nullopt), {}, strict,
         {"end key_unknown"}, {{"key_mode", "strict"}}, {"declined_unknown"}},
        {"no proof in strict mode", Road::FirstOffer, refused("key_required", "no_proof"), {}, strict,
         {"end key_required"}, {{"ended_detail", "no_proof"}, {"key_mode", "strict"}}, {"declined_no_key"}},
        {"a party leader's grant", Road::FirstOffer, refused("admit_refused", "party_leader"), {}, strict,
         {"end admit_refused"}, {{"ended_detail", "party_leader"}, {"key_mode", "strict"}},
         {"declined_unknown party_leader"}},
        {"a detail the contract refuses", Road::FirstOffer, refused("admit_refused", "Grant-Stale"), {}, strict,
         {"end admit_refused"}, {{"key_mode", "strict"}}, {"declined_unknown"}},
        {"a code with no key mode and no journal kind", Road::FirstOffer, refused("proof_mismatch", std::nullopt), {},
         {}, {"end proof_mismatch"}, nullptr, {}},
        {"a request on pause", Road::OnPause, std::nullopt, {}, {}, {"end paused_on_pc"}, nullptr, {"paused"}},
        {"paused while the request waits for its offer", Road::PausedAtOffer, std::nullopt, {}, {},
         {"end paused_on_pc"}, nullptr, {}},
        {"an offer with no request", Road::NoRequest, std::nullopt, {}, {}, {"end no_session_request"}, nullptr, {}},
        {"no longer bound at the offer (observe mode)", Road::UnboundAtOffer, std::nullopt, {}, {}, {"end unbound"},
         nullptr, {}},
        {"a re-offer the admission refuses", Road::Reoffer, std::nullopt, Verdict{"fingerprint_changed", "dtls"},
         strict, {"stats final", "end fingerprint_changed"},
         {{"ended_detail", "dtls"}, {"stage", "new"}, {"key_mode", "strict"}}, {}},
        {"a re-offer the peer cannot take", Road::ReofferNotTaken, std::nullopt, {}, {},
         {"stats final", "end ice_restart_failed"}, {{"stage", "new"}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BooksRig books;
        auto& rig = books.rig;
        FakeKeyStore store;
        if (row.road == Road::UnboundAtOffer) {
            store.strict_switch = false;  // the list keeps the PC open to the people it knows
            rig.agent->key_store = &store;
        }
        rig.admission.next_decision = row.decision;
        rig.admission.reoffer_verdict = row.reoffer;
        rig.admission.modes = row.modes;
        if (row.road == Road::OnPause) {
            std::lock_guard lock(rig.agent->status->mutex);
            rig.agent->status->status.paused = true;
        }
        ASSERT_TRUE(books.up());
        const bool asked = row.road != Road::NoRequest;
        switch (row.road) {
            case Road::FirstOffer:
            case Road::PausedAtOffer:
            case Road::UnboundAtOffer:
                ASSERT_TRUE(books.send(request_of("s1")));
                ASSERT_TRUE(books.requested("s1"));
                {
                    std::lock_guard lock(rig.agent->status->mutex);
                    if (row.road == Road::PausedAtOffer) rig.agent->status->status.paused = true;
                    // As the binding's removal would leave it, without its own end of the request.
                    if (row.road == Road::UnboundAtOffer) rig.agent->status->status.bound.clear();
                }
                ASSERT_TRUE(books.send(offer_of("s1")));
                break;
            case Road::OnPause: ASSERT_TRUE(books.send(request_of("s1"))); break;
            case Road::NoRequest: ASSERT_TRUE(books.send(offer_of("s1"))); break;
            case Road::Reoffer:
            case Road::ReofferNotTaken:
                ASSERT_TRUE(books.started("s1"));
                if (row.road == Road::ReofferNotTaken) {
                    ASSERT_TRUE(base::testing::eventually([&] { return rig.driver.peers.contains("s1"); }));
                    rig.driver.peers.erase("s1");  // the peer task has ended
                }
                ASSERT_TRUE(books.send(offer_of("s1", "v=0 restart")));
                break;
        }
        EXPECT_EQ(books.heard("s1"), row.heard);
        const json end = books.end_of("s1");
        EXPECT_EQ(end.value("reason", ""), row.heard.back().substr(4));
        if (row.detail.is_null()) {
            EXPECT_FALSE(end.contains("detail")) << end.dump();
        } else {
            EXPECT_EQ(end.value("detail", json{}), row.detail) << end.dump();
        }
        if (row.road == Road::OnPause || row.road == Road::NoRequest) {
            // Neither ever reached the admission.
            EXPECT_EQ(rig.calls->count("session_requested s1"), 0u);
        } else if (asked) {
            EXPECT_TRUE(books.forgotten("s1"));
        }
        EXPECT_EQ(rig.calls->count("answer_offer s1"),
                  row.road == Road::Reoffer || row.road == Road::ReofferNotTaken ? 1u : 0u);
        EXPECT_EQ(books.kinds(row.journal.size()), row.journal);
        books.finish();
    }
}

TEST(SessionBooksBackend, ARequestWithoutItsOfferExpiresAtThirtyWholeSecondsAndIsNotJournaled) {
    BooksRig books;
    auto& rig = books.rig;
    ASSERT_TRUE(books.up());
    ASSERT_TRUE(books.send(request_of("s1")));
    ASSERT_TRUE(books.requested("s1"));
    ASSERT_TRUE(rig.wait_armed(1));
    rig.timers.advance(29'900ms);
    // A later request keeps the link busy past the first one's turn.
    ASSERT_TRUE(books.send(request_of("s2", 8)));
    ASSERT_TRUE(books.requested("s2"));
    EXPECT_FALSE(rig.server.session("s1").has_value());
    rig.timers.advance(100ms);
    EXPECT_EQ(books.heard("s1"), std::vector<std::string>{"end no_session_request"});
    EXPECT_FALSE(books.end_of("s1").contains("detail"));
    EXPECT_TRUE(books.forgotten("s1"));
    auto expired = rig.logs->find(
        "halvern_core::agent",
        "session request ended: no offer came within the limit (a pending request holds the trust windows)");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_GE(std::stoull(expired[0].field_text("waited_ms")), 30000u);
    EXPECT_EQ(expired[0].field_text("limit_ms"), "30000");
    // The later request is still waiting; the journal holds no session
    // whose video never came up.
    EXPECT_EQ(rig.calls->count("admission_session_ended s2"), 0u);
    EXPECT_EQ(books.kinds(0), std::vector<std::string>{});
    books.finish();
}

// The viewer leaves: either its peer ends by itself first (the journal
// closes the entry at once, and the backend's own reason replaces it when
// it follows within 2 s) or the backend's session_end comes first (nothing
// goes back but the final report).
TEST(SessionBooksBackend, AViewersEndReachesTheBackendAndClosesTheJournalEntry) {
    struct Row {
        const char* name;
        bool peer_first;
        std::chrono::milliseconds backend_after;
        std::vector<std::string> heard;
        json detail;
        std::string journal_reason;
    };
    for (const Row& row :
         {Row{"the peer ends first, the backend's reason follows", true, 0ms, {"stats final", "end peer_closed"},
              {{"ended_detail", "viewer"}, {"stage", "new"}}, "viewer_closed"},
          Row{"the peer ends first, the backend's reason comes too late", true, 2001ms,
              {"stats final", "end peer_closed"}, {{"ended_detail", "viewer"}, {"stage", "new"}}, "viewer_left"},
          Row{"the backend ends it", false, 0ms, {"stats final"}, nullptr, "viewer_closed"}}) {
        SCOPED_TRACE(row.name);
        BooksRig books;
        auto& rig = books.rig;
        ASSERT_TRUE(books.watching());
        auto opened = books.entries(1);
        EXPECT_EQ(opened[0].value("kind", ""), "session");
        EXPECT_EQ(opened[0].value("id", ""), "s1");
        EXPECT_EQ(opened[0].value("user", 0), kAnna);
        EXPECT_EQ(opened[0].value("name", ""), "Anna");
        EXPECT_FALSE(opened[0].contains("end"));
        const json backend_end = {{"type", "session_end"}, {"session_id", "s1"}, {"reason", "viewer_closed"}};
        if (row.peer_first) {
            send_peer_ended(rig.agent->session_events_tx, "s1", PeerEnd::ViewerClosed);
            EXPECT_EQ(books.heard("s1"), row.heard);
            EXPECT_EQ(books.end_of("s1").value("detail", json{}), row.detail);
            EXPECT_EQ(books.last_closed().value("reason", ""), "viewer_left");
            rig.timers.advance(row.backend_after);
            ASSERT_TRUE(books.send(backend_end.dump()));
            // Handled whole once its end finds the session gone.
            ASSERT_TRUE(base::testing::eventually([&] {
                for (const auto& r : rig.logs->find("halvern_core::agent", "end for a session that is not running")) {
                    if (r.field_text("reason") == "server_ended") return true;
                }
                return false;
            }));
        } else {
            ASSERT_TRUE(books.send(backend_end.dump()));
            EXPECT_TRUE(books.forgotten("s1"));
            ASSERT_TRUE(base::testing::eventually([&] {
                auto r = rig.server.session("s1");
                return r && !r->stats.empty();
            }));
            const auto record = rig.server.session("s1");
            ASSERT_TRUE(record.has_value());
            std::vector<std::string> stats;
            for (const auto& s : record->stats) stats.push_back(s.value("final", false) ? "stats final" : "stats");
            EXPECT_EQ(stats, row.heard);
            EXPECT_FALSE(record->end.has_value());
        }
        EXPECT_TRUE(books.forgotten("s1"));
        auto closed = books.last_closed([&](const json& e) { return e.value("reason", "") == row.journal_reason; });
        EXPECT_EQ(closed.value("reason", ""), row.journal_reason);
        EXPECT_EQ(closed.value("id", ""), "s1");
        EXPECT_TRUE(closed.contains("end"));
        {
            std::lock_guard lock(rig.agent->status->mutex);
            EXPECT_TRUE(rig.agent->status->status.live_sessions.empty());
        }
        EXPECT_TRUE(rig.driver.closes.at("s1")->get());  // the peer was told to close
        books.finish();
    }
}

// The owner ends access from the PC: the live session and the request
// still waiting for its offer both reach the backend; the live one's
// journal entry closes as ended on this PC.
TEST(SessionBooksBackend, TheOwnersEndReachesTheBackendForTheSessionAndTheWaitingRequest) {
    struct Row {
        const char* name;
        bool kill_switch;
        std::string reason;
        std::string journal_reason;
        bool paused;
    };
    for (const Row& row : {Row{"end sessions", false, "owner_ended", "ended_on_pc", false},
                           Row{"the kill switch", true, "kill_switch", "kill_switch", true}}) {
        SCOPED_TRACE(row.name);
        BooksRig books;
        auto& rig = books.rig;
        ASSERT_TRUE(books.watching());
        ASSERT_TRUE(books.send(request_of("r2", 8)));
        ASSERT_TRUE(books.requested("r2"));

        AgentCommand command = row.kill_switch ? AgentCommand{AgentCommand::KillSwitch{}}
                                               : AgentCommand{AgentCommand::EndSessions{}};
        ASSERT_TRUE(rig.control->commands.try_send(std::move(command)));
        EXPECT_EQ(books.heard("s1"), (std::vector<std::string>{"stats final", "end " + row.reason}));
        EXPECT_EQ(books.end_of("s1").value("detail", json{}), (json{{"stage", "new"}}));
        EXPECT_EQ(books.heard("r2"), std::vector<std::string>{"end " + row.reason});
        EXPECT_FALSE(books.end_of("r2").contains("detail"));
        EXPECT_TRUE(books.forgotten("s1"));
        EXPECT_TRUE(books.forgotten("r2"));
        auto closed = books.last_closed();
        EXPECT_EQ(closed.value("id", ""), "s1");
        EXPECT_EQ(closed.value("reason", ""), row.journal_reason);
        {
            std::lock_guard lock(rig.agent->status->mutex);
            EXPECT_EQ(rig.agent->status->status.paused, row.paused);
        }
        if (row.paused) {
            // Access stays paused: the next request is refused on the spot.
            ASSERT_TRUE(books.send(request_of("r3")));
            EXPECT_EQ(books.heard("r3"), std::vector<std::string>{"end paused_on_pc"});
        }
        books.finish();
    }
}

// The session driver's events for a live session as the backend hears
// them: each way its peer or pipeline ends is a reason of its own, the
// journal entry is closed by that end, and an event for a session already
// over sends nothing.
TEST(SessionBooksBackend, ThePeersAndThePipelinesEndsReachTheBackendWithTheirReasons) {
    struct Row {
        const char* name;
        std::function<void(const base::rt::Sender<SessionEvent>&)> event;
        std::string reason;
        json detail;
        std::string journal_reason;
    };
    const std::vector<Row> rows = {
        {"the peer closed", [](auto& tx) { send_peer_ended(tx, "s1", PeerEnd::Closed); }, "peer_closed",
         {{"stage", "new"}}, "peer_closed"},
        {"the RTC layer closed", [](auto& tx) { send_peer_ended(tx, "s1", PeerEnd::RtcClosed); }, "peer_closed",
         {{"ended_detail", "rtc"}, {"stage", "new"}}, "peer_closed"},
        {"ICE timed out", [](auto& tx) { send_peer_ended(tx, "s1", PeerEnd::IceTimeout); }, "ice_timeout",
         {{"stage", "new"}}, "ice_timeout"},
        {"the restart failed", [](auto& tx) { send_peer_ended(tx, "s1", PeerEnd::RestartFailed); },
         "ice_restart_failed", {{"stage", "new"}}, "ice_restart_failed"},
        {"the peer failed", [](auto& tx) { send_peer_ended(tx, "s1", PeerEnd::Error); }, "peer_error",
         {{"stage", "new"}}, "peer_error"},
        {"the capture was lost", [](auto& tx) { send_pipeline_failure(tx, "s1", "capture_lost"); }, "capture_lost",
         {{"stage", "new"}}, "capture_lost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BooksRig books;
        auto& rig = books.rig;
        ASSERT_TRUE(books.watching());
        row.event(rig.agent->session_events_tx);
        EXPECT_EQ(books.heard("s1"), (std::vector<std::string>{"stats final", "end " + row.reason}));
        EXPECT_EQ(books.end_of("s1").value("detail", json{}), row.detail);
        EXPECT_TRUE(books.forgotten("s1"));
        EXPECT_EQ(books.last_closed().value("reason", ""), row.journal_reason);

        // Late events of the ended session reach nobody.
        const auto of_s1 = [&] {
            std::size_t n = 0;
            for (const auto& f : rig.server.frames()) n += f.json.value("session_id", "") == "s1" ? 1 : 0;
            return n;
        };
        const std::size_t frames = of_s1();
        send_pipeline_failure(rig.agent->session_events_tx, "s1", "encoder_error");
        send_peer_ended(rig.agent->session_events_tx, "s1", PeerEnd::Error);
        ASSERT_TRUE(base::testing::eventually([&] {
            return rig.logs->count("session s1: pipeline failure reported after the session ended; ignored") == 1 &&
                   rig.logs->count("end for a session that is not running") >= 1;
        }));
        EXPECT_EQ(of_s1(), frames);
        books.finish();
    }
}

// A first offer that waits for its key's write holds the viewer's
// candidates; the write's landing either starts the session (the held
// candidates go to its peer in the order they came) or refuses it (they
// are dropped, the backend hears the refusal with its key mode and the
// journal the declined attempt).
TEST(SessionBooksBackend, AnOfferWaitingForItsKeysWriteHoldsItsCandidatesUntilTheWriteLands) {
    struct Row {
        const char* name;
        bool admitted;
        std::vector<std::string> heard;  // empty: no end
        std::vector<std::string> journal;
    };
    for (const Row& row : {Row{"the write admits it", true, {}, {}},
                           Row{"the write refuses it", false, {"end key_unconfirmed"},
                               {"declined_unknown key_unconfirmed"}}}) {
        SCOPED_TRACE(row.name);
        BooksRig books;
        auto& rig = books.rig;
        FirstOfferDecision waits;
        waits.outcome = FirstOfferDecision::Outcome::AfterWrite;
        waits.verdict = Verdict{"signed", std::nullopt};
        waits.staged_ticket = 5;
        rig.admission.next_decision = waits;
        rig.admission.modes = {{"key_unconfirmed", AdmissionMode::Strict}};
        rig.admission.landings[5].decision = LandingEffects::SessionDecision{
            "s1", row.admitted ? Verdict{"signed", std::nullopt} : Verdict{"key_unconfirmed", std::nullopt},
            row.admitted, std::nullopt};
        ASSERT_TRUE(books.up());
        ASSERT_TRUE(books.send(request_of("s1")));
        ASSERT_TRUE(books.send(offer_of("s1")));
        for (int n = 1; n <= 3; ++n) ASSERT_TRUE(books.send(candidate_of("s1", n)));
        ASSERT_TRUE(base::testing::eventually([&] {
            return rig.logs->find("halvern_core::agent", "remote candidate kept: the session's offer waits for its key's "
                                                         "write").size() == 3;
        }));
        EXPECT_EQ(rig.calls->count("answer_offer s1"), 0u);

        rig.admission.landed_changes.push_back(LandedChange{LandedChange::Installed{}, 5, false});
        deliver_trusted_job_result(rig.agent->session_events_tx, TrustedJobResult{});
        if (row.admitted) {
            auto answer = rig.server.expect("sdp", [](const json& m) { return m.value("session_id", "") == "s1"; });
            ASSERT_TRUE(answer) << answer.error();
            ASSERT_TRUE(base::testing::eventually([&] {
                return !rig.logs
                            ->find("halvern_core::agent",
                                   "device keys: candidates that came while the offer waited for its write, to the peer")
                            .empty();
            }));
            auto& peer = rig.driver.peers.at("s1");
            std::vector<std::string> taken;
            while (auto signal = peer.receiver.try_recv()) {
                taken.push_back(std::get<transport::webrtc::ViewerSignal::Candidate>(signal->v).candidate.substr(0, 11));
            }
            EXPECT_EQ(taken, (std::vector<std::string>{"candidate:1", "candidate:2", "candidate:3"}));
            EXPECT_FALSE(books.end_of("s1").contains("reason"));
        } else {
            EXPECT_EQ(books.heard("s1"), row.heard);
            EXPECT_EQ(books.end_of("s1").value("detail", json{}), (json{{"key_mode", "strict"}}));
            EXPECT_TRUE(books.forgotten("s1"));
            auto dropped = rig.logs->find("halvern_core::agent",
                                          "device keys: the refused offer's waiting candidates are dropped");
            ASSERT_EQ(dropped.size(), 1u);
            EXPECT_EQ(dropped[0].field_text("candidates"), "3");
            EXPECT_EQ(rig.calls->count("answer_offer s1"), 0u);
        }
        EXPECT_EQ(books.kinds(row.journal.size()), row.journal);
        books.finish();
    }
}

// A lost link never ends a media session: on the next connection the live
// session is named to the backend by its stats, and a request from before
// the break, whose offer cannot come any more, is given up.
TEST(SessionBooksBackend, ANewConnectionReannouncesTheLiveSessionAndGivesUpTheRequestFromBefore) {
    BooksRig books;
    auto& rig = books.rig;
    ASSERT_TRUE(books.up());
    ASSERT_TRUE(books.started("s1"));
    ASSERT_TRUE(books.send(request_of("r2", 8)));
    ASSERT_TRUE(books.requested("r2"));
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();

    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(2));
    EXPECT_EQ(books.heard("r2"), std::vector<std::string>{"end agent_disconnected"});
    EXPECT_FALSE(books.end_of("r2").contains("detail"));
    EXPECT_TRUE(books.forgotten("r2"));
    // The answer on the first link, the stats on the second (sent ahead of
    // the given-up request's end).
    std::vector<std::string> s1;
    for (const auto& f : rig.server.frames()) {
        if (f.json.value("session_id", "") != "s1") continue;
        if (f.kind() == "session_stats") {
            s1.push_back(f.json.value("final", false) ? "stats final" : "stats");
        } else {
            s1.push_back(f.kind());
        }
    }
    EXPECT_EQ(s1, (std::vector<std::string>{"sdp", "stats"}));
    EXPECT_EQ(rig.calls->count("admission_session_ended s1"), 0u);
    {
        std::lock_guard lock(rig.agent->status->mutex);
        ASSERT_EQ(rig.agent->status->status.live_sessions.size(), 1u);
        EXPECT_EQ(rig.agent->status->status.live_sessions[0].session_id, "s1");
    }
    EXPECT_EQ(books.kinds(0), std::vector<std::string>{});
    books.finish();
}

// The PC's device-key state as the backend hears it on each connection:
// the mode, the grant token, the parties and a nonce batch in that order
// (each again on a new connection), and refills that session requests ask
// for within 2 s of a batch folded into one batch at the window's end.
TEST(SessionBooksBackend, TheDeviceKeyStateReachesTheBackendOnEachConnectionAndRefillsFoldIntoOneBatch) {
    devbackend::ServerOptions options = live();
    options.ready.nonce_pool = true;
    options.ready.grant_token = true;
    options.ready.party = true;
    ConnectionRig rig(options);
    FakeKeyStore store;
    store.token = std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    store.parties = {transport::signaling::PartyEntry{"party-1", "leader-key"}};
    rig.agent->key_store = &store;
    rig.admission.want_batch = true;
    const std::set<std::string> state_kinds = {"device_name", "key_mode", "grant_token", "party_state",
                                               "session_nonces"};
    // The device-key frames of the `n`-th connection, once its batch came.
    const auto state_of = [&](std::uint64_t n) {
        std::vector<json> out;
        (void)base::testing::eventually([&] {
            out.clear();
            for (const auto& f : rig.server.frames()) {
                if (f.connection == n && state_kinds.contains(f.kind())) out.push_back(f.json);
            }
            return !out.empty() && out.back().value("type", "") == "session_nonces";
        });
        return out;
    };
    const auto types = [](const std::vector<json>& frames) {
        std::vector<std::string> out;
        for (const auto& f : frames) out.push_back(f.value("type", ""));
        return out;
    };
    const std::vector<std::string> announced = {"device_name", "key_mode", "grant_token", "party_state",
                                                "session_nonces"};

    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(1));
    auto first = state_of(rig.server.frames().back().connection);
    ASSERT_EQ(types(first), announced);
    EXPECT_EQ(first[0].value("name", ""), "Gaming PC");
    EXPECT_EQ(first[1].value("mode", ""), "strict");
    EXPECT_EQ(first[2].value("token", ""), "AAECAwQFBgcICQoLDA0ODw");
    EXPECT_EQ(first[3].value("parties", json{}), (json::array({{{"party_id", "party-1"}, {"leader", "leader-key"}}})));
    EXPECT_EQ(first[4].value("batch", 0), 1);
    EXPECT_EQ(first[4].value("nonces", json{}).size(), 4u);
    EXPECT_TRUE(rig.logs->containing("AAECAwQFBgcICQoLDA0ODw").empty());  // the token is never logged
    const std::uint64_t link = rig.server.frames().back().connection;

    // Two requests half a second after the batch ask for one refill, sent at
    // the end of its 2 s window.
    ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->containing("signaling link up").size() >= 1; }));
    rig.timers.advance(500ms);
    ASSERT_TRUE(rig.server.send(request_of("r1")));
    ASSERT_TRUE(rig.server.send(request_of("r2", 8)));
    ASSERT_TRUE(base::testing::eventually(
        [&] { return rig.logs->count("device keys: a refill already put off for this window") == 1; }));
    EXPECT_EQ(rig.logs->count("device keys: a refill asked within 2 s of the last batch; put off to the end of the window"),
              1u);
    rig.timers.advance(1500ms);
    auto refill = rig.server.expect("session_nonces", [](const json& m) { return m.value("batch", 0) == 2; });
    ASSERT_TRUE(refill) << refill.error();
    std::size_t batches = 0;
    for (const auto& f : rig.server.frames()) batches += f.connection == link && f.kind() == "session_nonces" ? 1 : 0;
    EXPECT_EQ(batches, 2u);

    // The next connection is told all of it again, with a batch of its own.
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(2));
    ASSERT_TRUE(base::testing::eventually([&] { return rig.server.frames().back().connection != link; }));
    auto second = state_of(rig.server.frames().back().connection);
    EXPECT_EQ(types(second), announced);
    ASSERT_EQ(second.size(), announced.size());
    EXPECT_EQ(second[2].value("token", ""), "AAECAwQFBgcICQoLDA0ODw");
    EXPECT_EQ(second[4].value("batch", 0), 3);
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
}

// The viewer's trickled candidates and re-offer go to the session's peer in
// the order the backend sent them; a full queue drops what does not fit
// (the session carries on), and what comes once the peer has taken some
// is queued again.
TEST(SessionBooksBackend, TheViewersSignalsReachThePeerInOrderAndAFullQueueDropsWithoutEndingTheSession) {
    BooksRig books;
    auto& rig = books.rig;
    rig.driver.signal_cap = 2;
    ASSERT_TRUE(books.up());
    ASSERT_TRUE(books.started("s1"));
    for (int n = 1; n <= 4; ++n) ASSERT_TRUE(books.send(candidate_of("s1", n)));
    ASSERT_TRUE(base::testing::eventually([&] {
        return rig.driver.peers.at("s1").counters->dropped_total.load() == 2;
    }));
    auto& peer = rig.driver.peers.at("s1");
    std::vector<std::string> taken;
    const auto take = [&] {
        while (auto signal = peer.receiver.try_recv()) {
            peer.counters->taken.fetch_add(1);
            if (const auto* c = std::get_if<transport::webrtc::ViewerSignal::Candidate>(&signal->v)) {
                taken.push_back(c->candidate.substr(0, 11));
            } else {
                taken.push_back("offer");
            }
        }
    };
    take();
    EXPECT_EQ(taken, (std::vector<std::string>{"candidate:1", "candidate:2"}));
    EXPECT_EQ(rig.logs->containing("remote candidate dropped: the peer's signal queue is full").size(), 1u);

    ASSERT_TRUE(books.send(offer_of("s1", "v=0 restart")));
    ASSERT_TRUE(base::testing::eventually([&] {
        return rig.logs->containing("the peer's signal queue takes the viewer's signals again").size() == 1;
    }));
    take();
    EXPECT_EQ(taken, (std::vector<std::string>{"candidate:1", "candidate:2", "offer"}));
    auto again = rig.logs->containing("the peer's signal queue takes the viewer's signals again");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].field_text("refused"), "2");
    EXPECT_EQ(again[0].field_text("kind"), "offer");
    {
        std::lock_guard lock(rig.agent->status->mutex);
        EXPECT_EQ(rig.agent->status->status.live_sessions.size(), 1u);
    }
    const auto record = rig.server.session("s1");
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->end.has_value());
    books.finish();
}

}  // namespace
}  // namespace halvern::core::agent::testing

// Pairing against the stand-in backend in live mode over real TLS on
// 127.0.0.1: the open panel's code spent by a viewer's request, the owner's
// answer reaching the backend (held for its device key's write or not), the
// backend's binding, a request kept across a dropped link, and the binding
// lists of agent_ready compared and journaled in one write.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/run_loop.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/orchestrator/agent/tests/connection_rig.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
using pairing::KeptLink;
using R = AgentCommand::RespondToPair;

devbackend::ServerOptions live() {
    devbackend::ServerOptions options;
    options.live = true;
    return options;
}

// The agent's side has the `n`-th link up: what it sends from now on goes
// to that link rather than being dropped as stale.
bool link_up(ConnectionRig& rig, std::size_t n = 1) {
    // Counts log lines over the rig's whole life, so the second connection has to be awaited with
    // n = 2; with 1 the line of the first link would satisfy it at once.
    return base::testing::eventually([&] { return rig.logs->containing("signaling link up").size() >= n; });
}

// The plain auto return type drops references, so the caller gets a value that stays usable after
// the mutex is released.
template <class F>
auto with_status(ConnectionRig& rig, F f) {
    std::lock_guard lock(rig.agent->status->mutex);
    return f(rig.agent->status->status);
}

// Empty when no outcome is recorded for the id. An empty optional equals no kind, so
// outcome_becomes keeps polling until a record appears.
std::optional<pairing::AnswerKind> outcome_of(ConnectionRig& rig, std::string_view id) {
    return with_status(rig, [&](AgentStatus& s) -> std::optional<pairing::AnswerKind> {
        auto record = s.pairing.outcomes.latest(id);
        if (!record) return std::nullopt;
        return record->outcome.kind();
    });
}

bool outcome_becomes(ConnectionRig& rig, std::string_view id, pairing::AnswerKind kind) {
    return base::testing::eventually([&] { return outcome_of(rig, id) == kind; });
}

// The ticket of the prompt showing `id`, once it shows.
std::optional<std::uint64_t> shown_ticket(ConnectionRig& rig, std::string_view id) {
    std::optional<std::uint64_t> ticket;
    (void)base::testing::eventually([&] {
        // The ticket is read together with the id under one lock, so it belongs to the showing of
        // this request and not to a prompt that replaced it.
        ticket = with_status(rig, [&](AgentStatus& s) -> std::optional<std::uint64_t> {
            if (!s.pairing.prompt || s.pairing.prompt->request_id != id) return std::nullopt;
            return s.pairing.prompt->ticket;
        });
        return ticket.has_value();
    });
    return ticket;
}

std::string pair_request(std::string_view id, bool keyed) {
    // Doubled braces are fmt's escape for literal ones. The last placeholder takes the viewer_key
    // member with its leading comma, or nothing, which keeps the JSON valid both ways.
    return fmt::format(R"({{"type":"pair_request","request_id":"{}","telegram_user_id":7,"first_name":"Anna",)"
                       R"("username":"anna_k","expires_at":4000000000000{}}})",
                       id, keyed ? R"(,"viewer_key":{"kid":"card"})" : "");
}

// Text and bytes are set independently of each other. The staged hold and the landed change both
// come from here, so the key that lands is the key the request was held for.
text::KeyId viewer_key() {
    text::KeyId k{std::string(43, 'a'), {}};
    k.bytes.fill(0xa5);
    return k;
}

// ASSERT_TRUE works only in a function returning void, and a failure returns from this helper
// rather than from the calling test.
void command(ConnectionRig& rig, AgentCommand c) { ASSERT_TRUE(rig.control->commands.try_send(std::move(c))); }

// The write of the viewer's key, the fake admission's first staged change.
LandedChange key_added() {
    return LandedChange{LandedChange::KeyAdded{viewer_key(), viewer_key().bytes, 7, false, false, false}, 1, false};
}

// The key store's file job reports that `change` ended.
void land(ConnectionRig& rig, LandedChange change) {
    // The change is stored before the event is sent, so the agent finds it when the event makes it
    // look.
    rig.admission.landed_changes.push_back(std::move(change));
    deliver_trusted_job_result(rig.agent->session_events_tx, TrustedJobResult{});
}

// Each row plays one pairing from the code to the answer: the agent gets a code, the code is
// taken, the request arrives, the owner answers, and for an allow the backend adds the binding.
// The rows differ in the owner's choice and in when the key's write lands relative to the 2 s an
// allow is held for it.
TEST(PairingBackend, TheOwnersAnswerToAViewerWhoEnteredTheCodeReachesTheBackend) {
    using K = pairing::AnswerKind;
    struct Row {
        const char* name;
        bool accept;
        std::optional<base::Duration> landed_after;  // the key's write; none: no key to write
        bool key_in_answer;
        K answered;  // the outcome once the answer went
        K settled;   // the outcome once the write landed
    };
    // Landing at 1 s falls inside the hold, so the answer names the key. At 3 s the answer has
    // left at 2 s without it, as SentKeyPending, and the landing turns that into SentAccept. A
    // decline has no key to wait for and goes at once.
    const Row rows[] = {
        {"allowed, its key written in 1 s", true, 1s, true, K::SentAccept, K::SentAccept},
        {"allowed, its key written at 3 s", true, 3s, false, K::SentKeyPending, K::SentAccept},
        {"declined", false, std::nullopt, false, K::SentDecline, K::SentDecline},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh rig per row keeps the tickets in step: key_added() names ticket 1, which fits
        // the first change staged in a new admission.
        ConnectionRig rig(live());
        // The request frame carries just a card with a kid; the key itself is staged here under
        // the same request id.
        if (row.landed_after) {
            rig.admission.pair_requests["p1"] =
                PairRequestHold{7, HeldPairKey{viewer_key(), viewer_key().bytes, "phone", "ios", std::nullopt}};
        }
        // Set before the connection starts, so the agent finds the panel open when its link comes
        // up and asks for a code without a command.
        with_status(rig, [](AgentStatus& s) { s.pairing.panel = pairing::PanelState::Open; });
        rig.start();
        ASSERT_TRUE(link_up(rig));

        // The open panel asks, the backend hands out a code, the viewer enters it.
        std::optional<std::string> code;
        ASSERT_TRUE(base::testing::eventually([&] {
            code = with_status(rig, [](AgentStatus& s) -> std::optional<std::string> {
                return s.pairing.code ? std::optional<std::string>(s.pairing.code->code) : std::nullopt;
            });
            return code.has_value();
        }));
        // Spending the code tells which device it was handed to; the request below is then sent to
        // that device.
        auto taken = rig.server.take_pairing_code(*code, 1, "127.0.0.1");
        ASSERT_TRUE(std::holds_alternative<devbackend::PairingCodes::Taken>(taken));
        EXPECT_EQ(std::get<devbackend::PairingCodes::Taken>(taken).device, "device-1");
        ASSERT_TRUE(rig.server.send_to_device("device-1", pair_request("p1", row.landed_after.has_value())));
        // Once the request has arrived the code is of no more use, so the agent cancels it at the
        // backend. The panel moves to Redeemed rather than Closed.
        auto cancel = rig.server.expect("pairing_cancel");
        EXPECT_TRUE(cancel) << cancel.error();
        const auto ticket = shown_ticket(rig, "p1");
        ASSERT_TRUE(ticket);
        EXPECT_EQ(with_status(rig, [](AgentStatus& s) { return s.pairing.panel; }), pairing::PanelState::Redeemed);

        if (row.accept) {
            // An allow names the ticket of the showing it was pressed on; the decline below goes
            // without one.
            command(rig, AgentCommand{R{"p1", true, Role::Guest, false, *ticket}});
        } else {
            command(rig, AgentCommand{R{"p1", false, std::nullopt, false, std::nullopt}});
        }
        if (row.landed_after) {
            // Held has to be seen before the clock moves. The deadline is counted from the moment
            // the answer is held, so time advanced earlier would not bring it closer.
            ASSERT_TRUE(outcome_becomes(rig, "p1", K::Held));
            // For 1 s this advances 1 s and the key lands in time; for 3 s it stops at 2 s, the
            // deadline, and the answer goes with nothing landed.
            rig.timers.advance(std::min(*row.landed_after, base::Duration(2s)));
            if (*row.landed_after <= 2s) land(rig, key_added());
        }
        auto answer = rig.server.expect("pair_response");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->json.value("request_id", ""), "p1");
        // The default is the opposite of what is expected, so a missing accept field fails the
        // check instead of passing as a decline.
        EXPECT_EQ(answer->json.value("accept", !row.accept), row.accept);
        EXPECT_EQ(answer->json.contains("key_id"), row.key_in_answer);
        if (row.key_in_answer) {
            EXPECT_EQ(answer->json.value("key_id", ""), viewer_key().text);
        }
        if (row.accept) {
            EXPECT_EQ(answer->json.value("name", ""), "Gaming PC");
            EXPECT_EQ(answer->json.value("role", ""), "guest");
        } else {
            // A decline tells the backend nothing about this PC, and the admission hears that the
            // request has ended.
            EXPECT_FALSE(answer->json.contains("name"));
            EXPECT_EQ(rig.calls->count("pairing_request_ended p1"), 1u);
        }
        EXPECT_TRUE(outcome_becomes(rig, "p1", row.answered));
        EXPECT_FALSE(with_status(rig, [](AgentStatus& s) { return s.pairing.prompt.has_value(); }));

        if (row.landed_after && *row.landed_after > 2s) {
            // The write lands after the answer went: only the outcome changes.
            rig.timers.advance(*row.landed_after - 2s);
            // The clock stood at 2 s of the hold, so one more second makes the 3 s of the row.
            land(rig, key_added());
            EXPECT_TRUE(outcome_becomes(rig, "p1", row.settled));
        }
        if (row.accept) {
            // The backend binds the person.
            ASSERT_TRUE(rig.server.send_to_device(
                "device-1", R"({"type":"binding_added","telegram_user_id":7,"first_name":"Anna","role":"guest"})"));
            EXPECT_TRUE(base::testing::eventually([&] {
                return with_status(rig, [](AgentStatus& s) {
                    return std::any_of(s.bound.begin(), s.bound.end(),
                                       [](const BoundPerson& p) { return p.telegram_user_id == 7; });
                });
            }));
            EXPECT_TRUE(base::testing::eventually([&] { return rig.calls->count("bindings_changed binding_added") == 1; }));
            // The binding does not close the panel; it stays Redeemed.
            EXPECT_EQ(with_status(rig, [](AgentStatus& s) { return s.pairing.panel; }), pairing::PanelState::Redeemed);
        }
        // Looks at the frames of the whole row, after the late landing, so an answer differing
        // from the one already read would show up here.
        for (const auto& f : rig.server.frames()) {
            if (f.kind() == "pair_response") {
                EXPECT_EQ(f.text, answer->text) << "a second answer went";
            }
        }
        rig.server.drop(devbackend::Drop::Reset);
        (void)rig.join();
    }
}

// The whole run loop: the link drops while a viewer's request is on screen.
struct KeptRequestRig : ConnectionRig {
    // Driven by run() in place of start(): the spawned run_agent outlives a single link, which is
    // what lets a request be kept from one connection to the next.
    KeptRequestRig() : ConnectionRig(live(), false) {}
    void run() { loop.emplace(runtime.spawn("run-agent", run_agent(*agent))); }
    // The owner's retry brings the agent back without the clock moving, so
    // its now is the instant of the reconnect. Moving the clock until the
    // agent dials cannot tell that instant: a step taken while the agent is
    // already back moves the test's clock past the one the agent read.
    bool reconnect(int n) {
        // The order of the checks matters: the backend authenticates the n-th connection first,
        // then the agent's side reports its link up. Waiting for both means that frames can flow
        // in either direction.
        return control->commands.try_send(AgentCommand{AgentCommand::Retry{}}) && server.wait_authenticated(n) &&
               link_up(*this, static_cast<std::size_t>(n));
    }
    // Empty once no request is kept, so kept_becomes(std::nullopt) waits for the request to be
    // closed.
    std::optional<KeptLink> kept() {
        return with_status(*this, [](AgentStatus& s) -> std::optional<KeptLink> {
            if (!s.pairing.kept) return std::nullopt;
            return s.pairing.kept->link;
        });
    }
    bool kept_becomes(std::optional<KeptLink> link) {
        return base::testing::eventually([&] { return kept() == link; });
    }
    void stop() {
        // The owner's side goes first. A dropped link alone does not end the loop, since it is
        // built to survive one and the test relies on that.
        control.reset();
        server.drop(devbackend::Drop::Reset);
        // Bounded by the system's timers, because the rig's own clock moves only when a test
        // advances it and would not end the wait.
        if (loop) (void)loop->blocking_join(rt::system_timers().after(20s));
    }
    // Covers both links, so an answer wrongly sent before the recheck ended would be counted too.
    std::size_t answers() {
        std::size_t n = 0;
        for (const auto& f : server.frames()) n += f.kind() == "pair_response" ? 1 : 0;
        return n;
    }

    std::optional<rt::JoinHandle<base::Result<void>>> loop;
};

// Follows the kept request through Live, Lost and Rechecking. From there it either returns to
// Live, when the backend sends it again, or is closed after 5 s.
TEST(PairingBackend, ARequestKeptAcrossADroppedLinkIsAnswerableOnlyOnceTheBackendSendsItAgain) {
    for (const bool resent : {true, false}) {
        SCOPED_TRACE(resent ? "sent again" : "not sent again");
        KeptRequestRig rig;
        rig.run();
        ASSERT_TRUE(rig.server.wait_authenticated(1));
        ASSERT_TRUE(link_up(rig));
        ASSERT_TRUE(rig.server.send(pair_request("p1", false)));
        ASSERT_TRUE(shown_ticket(rig, "p1"));
        // Without this wait the link could drop before the request is kept, and there would be
        // nothing to carry over.
        ASSERT_TRUE(rig.kept_becomes(KeptLink::Live));

        rig.server.drop(devbackend::Drop::Reset);
        ASSERT_TRUE(rig.kept_becomes(KeptLink::Lost));
        ASSERT_TRUE(rig.reconnect(2));
        ASSERT_TRUE(rig.kept_becomes(KeptLink::Rechecking));

        // Answered before the backend has it again: nothing goes, it stays.
        const auto ticket = shown_ticket(rig, "p1");
        ASSERT_TRUE(ticket);
        // The ticket is the current one and the link is up, yet the outcome is LinkDown: while
        // rechecking, the backend may not know the request.
        command(rig, AgentCommand{R{"p1", true, Role::Guest, false, *ticket}});
        ASSERT_TRUE(outcome_becomes(rig, "p1", pairing::AnswerKind::LinkDown));
        EXPECT_TRUE(shown_ticket(rig, "p1"));

        if (resent) {
            ASSERT_TRUE(rig.server.send(pair_request("p1", false)));
            ASSERT_TRUE(rig.kept_becomes(KeptLink::Live));
            // Read anew, because an allow has to name the showing on screen and the re-sent
            // request may have got another ticket.
            const auto again = shown_ticket(rig, "p1");
            ASSERT_TRUE(again);
            command(rig, AgentCommand{R{"p1", true, Role::Guest, false, *again}});
            auto answer = rig.server.expect("pair_response");
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->json.value("request_id", ""), "p1");
            EXPECT_TRUE(answer->json.value("accept", false));
            EXPECT_TRUE(outcome_becomes(rig, "p1", pairing::AnswerKind::SentAccept));
        } else {
            // The recheck gives the backend 5 s from the reconnect.
            rig.timers.advance(4900ms);
            // The log line shows that the recheck has begun, so the state read next is that of a
            // running wait.
            ASSERT_TRUE(base::testing::eventually([&] {
                return rig.logs->count("signaling back: the kept pairing request waits for the backend to re-send it") == 1;
            }));
            EXPECT_EQ(rig.kept(), KeptLink::Rechecking);
            // 4900 ms and 100 ms make exactly 5 s: still Rechecking just before the limit, closed
            // on reaching it.
            rig.timers.advance(100ms);
            EXPECT_TRUE(rig.kept_becomes(std::nullopt));
            EXPECT_EQ(rig.logs->count("pairing request not re-sent after the reconnect: the backend no longer has it (it "
                                      "restarted, or this agent was away longer than its grace window); closed"),
                      1u);
        }
        EXPECT_EQ(rig.answers(), resent ? 1u : 0u);
        rig.stop();
    }
}

// One binding as the agent keeps it in its list; listed() below gives the same as the backend's
// JSON.
BindingInfo bound(std::int64_t id, Role role, std::string name) {
    BindingInfo b;
    b.telegram_user_id = id;
    b.role = role;
    b.first_name = std::move(name);
    return b;
}

nlohmann::json listed(std::int64_t id, std::string_view role, std::string_view name) {
    // A braced list of pairs whose first elements are strings becomes a JSON object here, not an
    // array of arrays.
    return {{"telegram_user_id", id}, {"role", role}, {"first_name", name}};
}

// Two comparisons into one journal file. The first sets the backend's list against the one left
// from the previous run, the second against the list of the link before.
TEST(PairingBackend, EachConnectionsBindingListIsComparedAndJournaledInOneWrite) {
    platform::TempDir dir;
    devbackend::ServerOptions options = live();
    options.ready.bindings = nlohmann::json::array({listed(1, "owner", "Olga"), listed(5, "guest", "Boris"),
                                                    listed(6, "guest", "Vera")});
    ConnectionRig rig(options);
    const auto file = dir.path() / journal::kFileName;
    rig.agent->journal = journal::open_journal(file, rig.clock.wall_unix_ms());
    // The previous run ended with Olga and Gleb listed.
    rig.agent->last_bindings = std::vector<BindingInfo>{bound(1, Role::Owner, "Olga"), bound(42, Role::Guest, "Gleb")};

    const auto writes = [&] { return rig.logs->count("connection journal: queued for the writer"); };
    // Searches for the quoted words without parsing the line, so it does not depend on the order
    // or names of the fields.
    const auto has = [](const std::string& line, std::string_view kind, std::string_view name) {
        return line.find(fmt::format("\"{}\"", kind)) != std::string::npos &&
               line.find(fmt::format("\"{}\"", name)) != std::string::npos;
    };

    // Against the previous run: Gleb gone, two guests invited while away.
    const std::size_t before = writes();
    rig.start();
    ASSERT_TRUE(link_up(rig));
    // The entries are queued for a writer, so the file is polled until the expected number of
    // lines is there.
    auto first = lines_once_written(file, 3);
    ASSERT_EQ(first.size(), 3u);
    // Three entries but one queued write: the comparison is journaled as a batch. Taking the
    // difference leaves out writes made before the connection.
    EXPECT_EQ(writes() - before, 1u);
    // The order is part of the check: the revocation comes before the invitations.
    EXPECT_TRUE(has(first[0], "revoked", "Gleb"));
    EXPECT_TRUE(has(first[1], "invited", "Boris"));
    EXPECT_TRUE(has(first[2], "invited", "Vera"));
    auto batch = rig.logs->find(
        "halvern_core::agent",
        "connection journal: the comparison's entries kept and queued as one write; its new-guest toasts go");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].field_text("against"), "the previous run's last list");
    EXPECT_EQ(batch[0].field_text("entries"), "3");
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();

    // Against the link before: Boris gone, Dina new.
    devbackend::ReadyConfig ready;
    // From 1, 5, 6 to 1, 6, 9: person 5 is revoked and person 9 invited, which brings the file
    // from three lines to five.
    ready.bindings =
        nlohmann::json::array({listed(1, "owner", "Olga"), listed(6, "guest", "Vera"), listed(9, "guest", "Dina")});
    // Has to be in place before the next start, since the list reaches the agent when it connects.
    rig.server.set_ready(ready);
    const std::size_t between = writes();
    rig.start();
    ASSERT_TRUE(link_up(rig, 2));
    auto second = lines_once_written(file, 5);
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(writes() - between, 1u);
    // New entries are appended, so the second comparison begins at index 3.
    EXPECT_TRUE(has(second[3], "revoked", "Boris"));
    EXPECT_TRUE(has(second[4], "invited", "Dina"));
    batch = rig.logs->find(
        "halvern_core::agent",
        "connection journal: the comparison's entries kept and queued as one write; its new-guest toasts go");
    // The log is searched from the beginning, so the first comparison's line is found again and
    // the new one is at index 1.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1].field_text("against"), "a reconnect");
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
}

}  // namespace
}  // namespace halvern::core::agent::testing

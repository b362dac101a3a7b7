/*
 * Tests the emulated link from admission to polling, with its configuration check, its text forms
 * and the duration arithmetic below it. Link time is passed in as an argument, so tests place
 * datagrams at exact instants and compare due times to the nanosecond. Most link tests build a
 * link with emulated(), admit datagrams through link_admit or due_of, then read the schedule, the
 * lifetime and window counters or the captured log events. Random behaviour runs from fixed seeds,
 * so a failing run repeats.
 */
#include "netem/link.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/log/capture_sink.hpp"

namespace halvern::netem {
namespace {

// The datagram type the link is instantiated with. The payload's length is what counts towards the
// wire size, and the id lets a test recognise a datagram in the schedule or after polling.
struct Packet {
    std::vector<std::uint8_t> payload;
    int id = 0;
};

}  // namespace

// GoogleTest finds these printers by argument-dependent lookup, which does not look into an
// unnamed namespace. They therefore sit in the namespace of the types they print; moved into the
// helpers' namespace, they would no longer be picked up for failure messages.
void PrintTo(const Duration& d, std::ostream* os) { *os << d.secs << "s+" << d.nanos << "ns"; }
void PrintTo(const TraceSlot& t, std::ostream* os) { *os << "(" << t.index << ", " << t.bytes << ")"; }

namespace {

constexpr std::string_view kTarget = "halvern_netem::link";

Duration ms(std::uint64_t v) { return Duration::from_millis(v); }
Duration us(std::uint64_t v) { return Duration::from_nanos(v * 1000); }
Duration ns(std::uint64_t v) { return Duration::from_nanos(v); }

// The payload is zero-filled, as the tests depend on its length and not on its contents.
Packet packet(std::size_t len, int id = 0) { return {std::vector<std::uint8_t>(len), id}; }

// An emulated link (out of ideal mode) with a fixed seed.
Link<Packet> emulated(LinkConfig config, GeneratorState rng = splitmix64_state(7)) {
    auto link = configure_link<Packet>("egress", std::move(config), rng);
    // A fatal ASSERT needs a function returning void, so this one reports and goes on. Callers
    // must pass a configuration that configure_link accepts, because the link is dereferenced
    // next.
    EXPECT_TRUE(link.has_value()) << link.error().display();
    // A newly configured link is in ideal mode, where loss, rate, queue limit and jitter have no
    // effect. Without this call the tests of those features would see a plain delay.
    set_link_mode(*link);
    return std::move(*link);
}

// Every datagram due at or before `now`, as (id, due) in the order polled.
std::vector<int> poll_all(Link<Packet>& link, Duration now) {
    // One poll hands out a single datagram, so polling repeats until nothing more is due at this
    // time.
    std::vector<int> ids;
    while (auto p = link_poll_due(link, now)) ids.push_back(p->id);
    return ids;
}

// The due time of a single datagram admitted alone at `now`.
std::optional<Duration> due_of(Link<Packet>& link, Duration now, std::size_t len, int id) {
    link_admit(link, now, packet(len, id));
    // The schedule is searched by id, so an id must not be reused while its datagram is still
    // scheduled. No match means the link dropped the datagram or it would not ever leave, and the
    // result is empty.
    for (const auto& e : link.scheduled) {
        if (e.datagram.id == id) return e.schedule.due;
    }
    return std::nullopt;
}

// Two datagrams admitted at time zero leave back to back: the second starts when the first has
// departed, so its due time includes the first one's transmission.
TEST(LinkRate, DepartureIsStartPlusBitsOverRate) {
    struct Row {
        double kbps;
        std::uint32_t overhead;
        std::size_t payload;
        Duration first, second;
    };
    // In the first row 1172 + 28 = 1200 bytes are 9600 bits, which take 4.8 ms at 2 Mbit/s. In the
    // last, 8 bits at 3 kbit/s take 2,666,666.67 ns, rounded to 2,666,667. The second starts from
    // that rounded instant, so it ends at 5,333,334 and not at 5,333,333, the rounding of the
    // exact sum.
    const Row rows[] = {
        {2000, 28, 1172, us(4800), us(9600)},  // 1200 wire bytes at 2 Mbit/s
        {1000, 0, 125, ms(1), ms(2)},
        {8, 0, 1, ms(1), ms(2)},
        {3, 0, 1, ns(2'666'667), ns(5'333'334)},  // rounded to the nearest nanosecond
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kbps);
        auto link = emulated({.capacity = capacity::Rate{row.kbps}, .overhead_bytes = row.overhead});
        EXPECT_EQ(due_of(link, {}, row.payload, 1), row.first);
        EXPECT_EQ(due_of(link, {}, row.payload, 2), row.second);
        // Both were admitted at zero, so the longer stay is the second one's due time.
        EXPECT_EQ(link.lifetime.max_sojourn, row.second);
        EXPECT_EQ(link_queue_wait(link, {}), row.second);
        EXPECT_EQ(link_queued_bytes(link, {}), 2u * wire_size(row.payload, row.overhead));
        // A datagram departing exactly at the queried instant already counts as gone, which leaves
        // one wire size queued.
        EXPECT_EQ(link_queued_bytes(link, row.first), wire_size(row.payload, row.overhead));
        // Once the last departure has passed the wait is zero; the idle time since then does not
        // show up as a negative or wrapped value.
        EXPECT_EQ(link_queue_wait(link, saturating_add(row.second, ms(1))), Duration{});
    }
}

TEST(LinkRate, ZeroRateAcceptsThenNeverDelivers) {
    log::ScopedCapture capture;
    auto link = emulated({.capacity = capacity::Rate{0}, .queue = queue::Bytes{1000}});
    // The limit is exactly one datagram: what never leaves takes no room.
    for (int i = 0; i < 3; ++i) link_admit(link, ms(5), packet(1000, i));
    // These datagrams count neither as in flight nor as queue drops, so the log event checked
    // below is what shows where they went.
    EXPECT_EQ(link_in_flight(link), 0u);
    EXPECT_EQ(link.lifetime.drop_queue, 0u);
    EXPECT_EQ(link.backlog_bytes, 0u);
    auto events = capture->find(kTarget, "packet behind an outage that never ends: never delivered");
    // Fatal on purpose: the lines below index into the events and need them to be there.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].field_text("link"), "egress");
    EXPECT_EQ(events[0].field_text("at_ms"), "5");
}

// Transmission under a rate that changes over time. An outage pauses a datagram already under way,
// and the bits sent before it still count.
TEST(LinkPiecewise, OutagesHoldOrSwallowTheDatagram) {
    using capacity::RatePoint;
    const Duration t0 = ms(999);  // 1000 wire bytes: 8 ms at 1 Mbit/s, 1 ms of it before the outage
    struct Row {
        const char* name;
        std::vector<RatePoint> points;
        Duration admitted;
        std::optional<Duration> departure;
    };
    // The first row sends 1000 of its 8000 bits before 1000 ms, pauses until 2000 ms and needs 7
    // ms more, hence 2007. With a first point at 500 ms, its rate already serves a datagram
    // admitted at zero. The negative rate blocks the first 10 ms, then 8 ms of sending end at 18
    // ms.
    const Row rows[] = {
        {"finishes after the outage", {{ms(0), 1000}, {ms(1000), 0}, {ms(2000), 1000}}, t0, ms(2007)},
        {"outage that never ends", {{ms(0), 1000}, {ms(1000), 0}, {ms(2000), 0}}, t0, std::nullopt},
        {"fits before the outage", {{ms(0), 1000}, {ms(1000), 0}, {ms(2000), 1000}}, ms(100), ms(108)},
        {"first rate applies before its time", {{ms(500), 1000}}, ms(0), ms(8)},
        {"negative rate is an outage", {{ms(0), -5}, {ms(10), 1000}}, ms(0), ms(18)},
        {"no points", {}, ms(0), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        auto link = emulated({.capacity = capacity::Piecewise{row.points}});
        // An empty optional in the row stands for a datagram that is not scheduled at all, and
        // exactly those rows must log the event once.
        EXPECT_EQ(due_of(link, row.admitted, 1000, 1), row.departure);
        EXPECT_EQ(capture->count("packet behind an outage that never ends: never delivered"),
                  row.departure ? 0u : 1u);
    }
}

TEST(LinkTrace, OpportunitiesAndCursor) {
    // The list repeats with its last entry as the period, here 20 ms, so opportunity i falls at (i
    // + 1) * 10 ms. A TraceSlot pairs that running index with the bytes still free in it. At
    // 2,000,015 ms the next one is at 2,000,020 ms, which is index 200,001.
    auto link = emulated({.capacity = capacity::Trace{{10, 20}, 1500}});
    EXPECT_EQ(next_opportunity(link, ms(0)), (TraceSlot{0, 1500}));
    EXPECT_EQ(link_queue_wait(link, ms(0)), ms(10));
    EXPECT_EQ(due_of(link, ms(0), 1000, 1), ms(10));
    // 1000 of the 1500 bytes at 10 ms are used, and the cursor keeps the rest for the next
    // datagram.
    EXPECT_EQ(link.trace_cursor, (TraceSlot{0, 500}));
    // The 500 bytes left at 10 ms and 500 at 20 ms.
    EXPECT_EQ(due_of(link, ms(5), 1000, 2), ms(20));
    // 500 bytes came out of slot 0 and 500 out of slot 1, which leaves 1000 there.
    EXPECT_EQ(link.trace_cursor, (TraceSlot{1, 1000}));
    // Past the cursor's opportunity: the second period's first one.
    EXPECT_EQ(due_of(link, ms(25), 1000, 3), ms(30));
    // At 25 ms the opportunity at 20 ms has passed, and its 1000 unused bytes are lost rather than
    // carried over. Slot 2 starts with its full 1500.
    EXPECT_EQ(link.trace_cursor, (TraceSlot{2, 500}));
    // A datagram larger than an opportunity spans several.
    // A datagram larger than an opportunity spans several: 500 bytes at
    // 30 ms, 1500 at 40 and 1500 at 50.
    EXPECT_EQ(due_of(link, ms(25), 3500, 4), ms(50));
    // The cursor may rest on a slot with nothing left; it is not advanced until the next lookup.
    EXPECT_EQ(link.trace_cursor, (TraceSlot{4, 0}));
    // An exhausted cursor moves on to the next opportunity.
    EXPECT_EQ(next_opportunity(link, ms(25)), (TraceSlot{5, 1500}));
    // Slot 5 falls at 60 ms, 35 ms after the time asked about.
    EXPECT_EQ(link_queue_wait(link, ms(25)), ms(35));
    // Far in the future the position comes from the clock, not the cursor.
    EXPECT_EQ(next_opportunity(link, ms(2'000'015)), (TraceSlot{200'001, 1500}));
}

TEST(LinkTrace, EmptyListOrZeroPeriodDiscardsSilently) {
    for (const auto& trace : {capacity::Trace{{}, 1500}, capacity::Trace{{0, 0}, 1500}}) {
        auto link = emulated({.capacity = trace});
        // Started after the link is built, because configuring it and leaving ideal mode log
        // events of their own, which would break the check for an empty record.
        log::ScopedCapture capture;
        link_admit(link, ms(1), packet(100));
        EXPECT_EQ(link_in_flight(link), 0u);
        // The datagram counts as offered and in no other counter. Unlike under a rate of zero, no
        // event is logged either.
        EXPECT_EQ(link.lifetime, (LifetimeStats{.offered = 1}));
        EXPECT_TRUE(capture->records().empty());
        EXPECT_EQ(link_queue_wait(link, ms(1)), Duration{});
    }
}

// A datagram that lands exactly on the limit is accepted; one byte or one nanosecond beyond it is
// refused.
TEST(LinkQueue, LimitsAcceptEqualAndRefuseMore) {
    struct Row {
        const char* name;
        Queue queue;
        std::vector<bool> accepted;  // datagrams of 1200 wire bytes at one instant, 1 ms each
    };
    // At 9600 kbit/s, 1200 bytes take 1 ms, so the nth datagram waits n - 1 ms. With a 2 ms delay
    // limit the third waits exactly 2 ms and is accepted, and the fourth would wait 3 ms. One
    // nanosecond less already refuses the third. With 3000 bytes the third would bring the backlog
    // to 3600.
    const Row rows[] = {
        {"bytes: 3000", queue::Bytes{3000}, {true, true, false}},
        {"bytes: exactly two", queue::Bytes{2400}, {true, true, false}},
        {"delay: wait equal to the limit", queue::Delay{ms(2)}, {true, true, true, false}},
        {"delay: one nanosecond short", queue::Delay{Duration{0, 1'999'999}},
         {true, true, false}},
        {"unlimited", queue::Unlimited{}, {true, true, true, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        auto link = emulated({.capacity = capacity::Rate{9600}, .queue = row.queue});
        for (std::size_t i = 0; i < row.accepted.size(); ++i) {
            link_admit(link, {}, packet(1200, static_cast<int>(i)));
            EXPECT_EQ(link_in_flight(link), i + 1 - link.lifetime.drop_queue);
            // The drop counter is cumulative, so this comparison works because a refusal appears
            // only as the last entry of a row. A row with an acceptance after a refusal would need
            // a per-datagram check.
            EXPECT_EQ(link.lifetime.drop_queue == 0, static_cast<bool>(row.accepted[i])) << i;
        }
        auto drops = capture->find(kTarget, "queue full: dropped at the tail");
        EXPECT_EQ(drops.size(), link.lifetime.drop_queue);
        EXPECT_EQ(link.window.drop_queue, link.lifetime.drop_queue);
        if (!drops.empty()) {
            EXPECT_EQ(drops[0].field_text("bytes"), "1200");
            // The refused datagram is the last of its row, so the backlog it met is made up of the
            // ones before it, 2400 bytes in the first row.
            EXPECT_EQ(drops[0].field_text("backlog_bytes"), std::to_string(1200 * (row.accepted.size() - 1)));
        }
    }
}

TEST(LinkQueue, BacklogDrainsAsDeparturesPass) {
    auto link = emulated({.capacity = capacity::Rate{9600}, .queue = queue::Bytes{2400}});
    link_admit(link, {}, packet(1200, 1));  // departs at 1 ms
    link_admit(link, {}, packet(1200, 2));  // 2 ms
    // At 1 ms the backlog is down to the second datagram's 1200 bytes, and adding 1200 lands on
    // the limit of 2400.
    link_admit(link, ms(1), packet(1200, 3));  // the first has left: accepted, departs at 3 ms
    EXPECT_EQ(link.lifetime.drop_queue, 0u);
    EXPECT_EQ(link.backlog_bytes, 2400u);
    // The second stays from 0 to 2 ms and the third from 1 to 3 ms, so both spend 2 ms.
    EXPECT_EQ(link.window.max_sojourn, ms(2));
}

TEST(LinkLoss, PositionDecidesWhetherTheBottleneckIsOccupied) {
    // The capture spans both passes of the loop, so the counts after it show that each position
    // logged its own reason once.
    log::ScopedCapture capture;
    for (LossAt at : {LossAt::Arrival, LossAt::Departure}) {
        SCOPED_TRACE(loss_at_text(at));
        auto link = emulated({.loss = loss::Bernoulli{1.0}, .capacity = capacity::Rate{9600}, .loss_at = at});
        link_admit(link, {}, packet(1200));
        EXPECT_EQ(link_in_flight(link), 0u);
        EXPECT_EQ(link.lifetime.drop_loss, 1u);
        EXPECT_EQ(link.window.drop_loss, 1u);
        // A datagram lost at departure has already used the bottleneck: it holds its 1200 bytes
        // and 1 ms of sending time, and it counts towards the sojourn. One lost on arrival leaves
        // no trace there.
        const bool occupied = at == LossAt::Departure;
        EXPECT_EQ(link_queued_bytes(link, {}), occupied ? 1200u : 0u);
        EXPECT_EQ(link_queue_wait(link, {}), occupied ? ms(1) : Duration{});
        EXPECT_EQ(link.lifetime.max_sojourn, occupied ? ms(1) : Duration{});
    }
    EXPECT_EQ(capture->count("random loss before the queue"), 1u);
    EXPECT_EQ(capture->count("random loss after the bottleneck"), 1u);
}

// Probabilities of exactly 0 and 1 are settled without the generator, so a link with such a model
// leaves its random sequence where it was.
TEST(LinkLoss, CertainOutcomesDrawNothing) {
    const GeneratorState seed = splitmix64_state(1);
    const Loss models[] = {
        loss::None{},
        loss::Bernoulli{0.0},
        loss::Bernoulli{1.0},
        loss::GilbertElliott{.p_good_to_bad = 1, .p_bad_to_good = 0, .loss_good = 0, .loss_bad = 1},
    };
    for (const auto& model : models) {
        SCOPED_TRACE(loss_text(model));
        auto link = emulated({.loss = model}, seed);
        for (int i = 0; i < 50; ++i) link_admit(link, ms(i), packet(10, i));
        // Comparing the whole generator state detects even a draw whose result was ignored.
        EXPECT_EQ(link.rng, seed);
    }
    auto all_lost = emulated({.loss = models[3]});
    for (int i = 0; i < 50; ++i) link_admit(all_lost, ms(i), packet(10, i));
    // All 50 are lost although the good state loses nothing, so the move to the bad state happens
    // before the first datagram's loss is decided.
    EXPECT_EQ(all_lost.lifetime.drop_loss, 50u);
    EXPECT_TRUE(all_lost.bad_state);
}

// Compares the loss rate and the burst length over many datagrams with the values the models
// predict.
TEST(LinkLoss, SeededRunsMatchTheModels) {
    log::ScopedCapture quiet(log::Level::Info);
    constexpr int kCount = 200'000;
    struct Row {
        const char* name;
        Loss loss;
        double rate;         // stationary loss rate of the model
        double mean_burst;   // mean run of consecutive losses
    };
    const double g2b = 0.01, b2g = 0.25;
    // Independent losses form runs of 1 / (1 - p) on average, 1.053 for p = 0.05. The two-state
    // model spends 0.01 / 0.26 = 3.85 % of its time in the bad state, where everything is lost,
    // and stays there for 1 / 0.25 = 4 datagrams on average.
    const Row rows[] = {
        {"bernoulli 5 %", loss::Bernoulli{0.05}, 0.05, 1.0 / 0.95},
        {"gilbert-elliott", loss::GilbertElliott{g2b, b2g, 0.0, 1.0}, g2b / (g2b + b2g), 1.0 / b2g},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto link = emulated({.loss = row.loss}, splitmix64_state(0x62656E63685F6C6E));
        std::uint64_t bursts = 0;
        bool in_burst = false;
        for (int i = 0; i < kCount; ++i) {
            const auto before = link.lifetime.drop_loss;
            link_admit(link, {}, packet(0, i));
            // A loss is recognised by the counter moving during this one admission, and a burst is
            // counted at its first loss.
            const bool lost = link.lifetime.drop_loss != before;
            if (lost && !in_burst) ++bursts;
            in_burst = lost;
        }
        const double rate = static_cast<double>(link.lifetime.drop_loss) / kCount;
        const double mean_burst = static_cast<double>(link.lifetime.drop_loss) / static_cast<double>(bursts);
        // The tolerance is 8 % of the expected value, so a 5 % rate may come out between 4.6 % and
        // 5.4 %. With the seed fixed the result does not vary from run to run.
        EXPECT_NEAR(rate, row.rate, row.rate * 0.08);
        EXPECT_NEAR(mean_burst, row.mean_burst, row.mean_burst * 0.08);
    }
}

TEST(LinkLoss, SameSeedSameOutcome) {
    auto run = [](std::uint64_t seed) {
        auto link = emulated({.loss = loss::GilbertElliott{0.1, 0.3, 0.02, 0.7}, .jitter = ms(5)},
                             splitmix64_state(seed));
        // Pairs of id and due time cover both random parts: lost datagrams are absent from the
        // list, and jitter shows in the due times of the rest.
        std::vector<std::pair<int, Duration>> out;
        for (int i = 0; i < 500; ++i) {
            if (auto due = due_of(link, ms(i), 100, i)) out.emplace_back(i, *due);
        }
        return out;
    };
    EXPECT_EQ(run(3), run(3));
    EXPECT_NE(run(3), run(4));
}

TEST(LinkJitter, ReorderOnlyWhenAllowed) {
    for (bool reorder : {false, true}) {
        SCOPED_TRACE(reorder);
        auto link = emulated({.delay = ms(20), .jitter = ms(10), .reorder = reorder});
        std::vector<Duration> dues;
        // Sending every 0.5 ms with up to 10 ms of jitter gives neighbours ample chance to
        // overtake. Dereferencing directly is fine because this link has neither losses nor a
        // queue limit, so each datagram is scheduled.
        for (int i = 0; i < 200; ++i) dues.push_back(*due_of(link, Duration::from_nanos(i * 500'000ull), 100, i));
        bool decreased = false;
        for (std::size_t i = 1; i < dues.size(); ++i) decreased |= dues[i] < dues[i - 1];
        // Due times must go backwards at least once with reordering allowed and not at all without
        // it.
        EXPECT_EQ(decreased, reorder);
        for (std::size_t i = 0; i < dues.size(); ++i) {
            const Duration sent = Duration::from_nanos(i * 500'000ull);
            EXPECT_GE(dues[i], saturating_add(sent, ms(20)));
            if (reorder) {
                // The jitter's upper end is exclusive: the due time stays below 20 + 10 ms after
                // sending.
                EXPECT_LT(dues[i], saturating_add(sent, ms(30)));
            }
        }
        // Polled in due order.
        Duration last;
        std::size_t polled = 0;
        while (!link.scheduled.empty()) {
            const Duration due = *link_next_due(link);
            EXPECT_GE(due, last);
            last = due;
            // Fatal, because a poll that returned nothing would leave the schedule as it is and
            // this loop would not end.
            ASSERT_TRUE(link_poll_due(link, due).has_value());
            ++polled;
        }
        EXPECT_EQ(polled, dues.size());
        EXPECT_EQ(link.lifetime.delivered, dues.size());
    }
}

// A schedule ordered by due time alone could hand out ties in another order, so admission order
// has to break them.
TEST(LinkSchedule, EqualDueTimesComeOutInAdmissionOrder) {
    auto link = emulated({.delay = ms(10)});
    for (int i = 0; i < 5; ++i) link_admit(link, ms(1), packet(10, i));
    // Admitted at 1 ms with 10 ms of delay, they are due at 11 ms and must not come out at 10.
    EXPECT_TRUE(poll_all(link, ms(10)).empty());
    EXPECT_EQ(link_next_due(link), ms(11));
    EXPECT_EQ(poll_all(link, ms(11)), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(link.lifetime.delivered, 5u);
}

TEST(LinkMode, IdealDelaysOnlyAndLeavingResetsTheStatistics) {
    log::ScopedCapture capture;
    // Configured directly and not through emulated(), to stay in ideal mode. The certain loss, 1
    // kbit/s rate, 50 ms jitter and 1-byte queue would each change the outcome if they applied.
    auto link = configure_link<Packet>("ingress",
                                       {.loss = loss::Bernoulli{1.0},
                                        .capacity = capacity::Rate{1},
                                        .delay = ms(30),
                                        .jitter = ms(50),
                                        .queue = queue::Bytes{1}},
                                       splitmix64_state(9));
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(link->ideal);
    auto configured = capture->find(kTarget, "link configured");
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0].field_text("link"), "ingress");
    EXPECT_EQ(configured[0].field_text("capacity"), "1 kbps");
    EXPECT_EQ(configured[0].field_text("queue"), "Bytes(1)");
    EXPECT_EQ(configured[0].field_text("loss"), "Bernoulli { p: 1.0 }");
    EXPECT_EQ(configured[0].field_text("loss_at"), "Departure");
    EXPECT_EQ(configured[0].field_text("delay_ms"), "30");

    for (int i = 0; i < 3; ++i) link_admit(*link, ms(i), packet(1000, i));
    EXPECT_EQ(link_queue_wait(*link, {}), Duration{});
    // Only the 30 ms delay applies: the datagrams admitted at 0, 1 and 2 ms are due at 30, 31 and
    // 32 ms.
    EXPECT_EQ(poll_all(*link, ms(31)), (std::vector<int>{0, 1}));
    EXPECT_EQ(link->lifetime, (LifetimeStats{.offered = 3}));  // uncounted as delivered
    // Jitter is configured, yet the generator has not moved, so the random sequence starts fresh
    // when emulation begins.
    EXPECT_EQ(link->rng, splitmix64_state(9));

    set_link_mode(*link);
    // The repeated call must change nothing and log nothing, which the single event below
    // confirms.
    set_link_mode(*link);
    auto changed = capture->find(kTarget, "link mode changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].field_text("handshake_packets"), "3");
    EXPECT_EQ(changed[0].field_text("ideal"), "false");
    // Leaving ideal mode clears the three offered datagrams from the counters; the event above
    // still reports them.
    EXPECT_EQ(link->lifetime, LifetimeStats{});
    EXPECT_EQ(link->window, WindowStats{});
    // What was admitted in ideal mode still comes due, uncounted.
    EXPECT_EQ(poll_all(*link, ms(32)), (std::vector<int>{2}));
    EXPECT_EQ(link->lifetime.delivered, 0u);
}

TEST(LinkStats, WindowTakenAndResetLifetimeKept) {
    // Five datagrams of 1200 bytes fill the 6000-byte queue at one instant, so 35 of the 40 are
    // refused. Random loss strikes after the bottleneck by default, so lost datagrams still take
    // queue room, and losses plus datagrams in flight make up the other five.
    auto link = emulated({.loss = loss::Bernoulli{0.5}, .capacity = capacity::Rate{9600}, .queue = queue::Bytes{6000}});
    for (int i = 0; i < 40; ++i) link_admit(link, {}, packet(1200, i));
    const auto window = take_window_stats(link);
    EXPECT_EQ(window.drop_queue, 35u);
    EXPECT_EQ(window.drop_loss + link_in_flight(link), 5u);
    // The fifth accepted datagram departs at 5 ms, and it counts whether or not it was lost
    // afterwards.
    EXPECT_EQ(window.max_sojourn, ms(5));
    // Taking the window resets it, so a second take with no traffic in between is empty, while the
    // lifetime counters below keep their totals.
    EXPECT_EQ(take_window_stats(link), WindowStats{});
    EXPECT_EQ(link.lifetime.offered, 40u);
    EXPECT_EQ(link.lifetime.drop_queue, 35u);
    EXPECT_EQ(link.lifetime.max_sojourn, ms(5));
    // Read before polling, since polling empties the schedule this number comes from.
    const auto in_flight = link_in_flight(link);
    EXPECT_EQ(poll_all(link, ms(5)).size(), in_flight);
    EXPECT_EQ(link.lifetime.delivered, in_flight);
}

TEST(LinkReconfigure, UnchangedKeepsStateChangedKeepsTiming) {
    log::ScopedCapture capture;
    // This loss model enters the bad state with the first datagram but loses nothing in either
    // state, so the datagram stays in flight. With the trace cursor, that gives the link two
    // pieces of state to keep or drop.
    const LinkConfig trace{.loss = loss::GilbertElliott{1, 0, 0, 0}, .capacity = capacity::Trace{{10, 20}, 1500}};
    auto link = emulated(trace);
    link_admit(link, {}, packet(1000, 1));
    ASSERT_TRUE(link.bad_state);
    ASSERT_TRUE(link.trace_cursor.has_value());

    ASSERT_TRUE(reconfigure_link(link, trace, ms(1)).has_value());
    EXPECT_EQ(capture->count("link reconfigure: unchanged"), 1u);
    EXPECT_TRUE(link.bad_state);
    EXPECT_TRUE(link.trace_cursor.has_value());

    // A new loss model of the same kind keeps the state; the same capacity
    // keeps the cursor.
    LinkConfig burst = trace;
    burst.loss = loss::GilbertElliott{0.5, 0.5, 0, 0};
    ASSERT_TRUE(reconfigure_link(link, burst, ms(1)).has_value());
    EXPECT_TRUE(link.bad_state);
    EXPECT_TRUE(link.trace_cursor.has_value());

    // No two-state loss and no trace here, so both the bad state and the cursor must be cleared.
    const LinkConfig rate{.capacity = capacity::Rate{100}, .delay = ms(7)};
    ASSERT_TRUE(reconfigure_link(link, rate, ms(2)).has_value());
    EXPECT_FALSE(link.bad_state);
    EXPECT_FALSE(link.trace_cursor.has_value());
    auto events = capture->find(kTarget, "link reconfigured; packets already accepted keep their timing");
    // The two events are from the changed loss model and the changed capacity; the unchanged call
    // logs a different message.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].field_text("capacity"), "100 kbps");
    // The mean is 2 * 1500 bytes, or 24,000 bits, over the 20 ms period: 1200 kbit/s.
    EXPECT_EQ(events[1].field_text("was_capacity"), "trace[2 opp / 20 ms, mean 1200 kbps]");
    EXPECT_EQ(events[1].field_text("in_flight"), "1");
    // The datagram departs at 10 ms, so at 2 ms its bytes are still queued.
    EXPECT_EQ(events[1].field_text("queued_bytes"), "1000");
    EXPECT_EQ(events[1].field_text("at_ms"), "2");
    // The datagram accepted under the trace keeps its due time.
    EXPECT_EQ(link_next_due(link), ms(10));

    // A refused configuration leaves the link as it is.
    auto refused = reconfigure_link(link, {.loss = loss::Bernoulli{2.0}}, ms(3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(link.config, rate);
}

// The error text names the offending field, with the index for list entries, and gives the value
// for a bad probability.
TEST(LinkConfigCheck, RefusesNamingTheField) {
    using capacity::RatePoint;
    const double nan = std::nan("");
    struct Row {
        LinkConfig config;
        std::string error;  // empty: accepted
    };
    // The last refused row adds two delays of 2^61 s. Their sum of 2^62 s would fit in the seconds
    // field, so the bound checked here is tighter than what a Duration can store.
    const Row rows[] = {
        {{.loss = loss::Bernoulli{1.5}}, "loss.p is not a probability in [0, 1]: 1.5"},
        {{.loss = loss::Bernoulli{-0.1}}, "loss.p is not a probability in [0, 1]: -0.1"},
        {{.loss = loss::Bernoulli{nan}}, "loss.p is not a probability in [0, 1]: NaN"},
        {{.loss = loss::GilbertElliott{0.1, 0.2, 0.0, 1.01}}, "loss.loss_bad is not a probability in [0, 1]: 1.01"},
        {{.loss = loss::GilbertElliott{0.1, nan, 0.0, 1}}, "loss.p_bad_to_good is not a probability in [0, 1]: NaN"},
        {{.capacity = capacity::Rate{nan}}, "capacity.kbps is not a number"},
        {{.capacity = capacity::Piecewise{{{ms(0), 1}, {ms(5), nan}}}}, "capacity.points[1].kbps is not a number"},
        {{.capacity = capacity::Piecewise{{{ms(5), 1}, {ms(4), 1}}}},
         "capacity.points[1].at comes before the point ahead of it"},
        {{.capacity = capacity::Trace{{10, 30, 20}, 100}},
         "capacity.opportunities_ms[2] comes before the opportunity ahead of it"},
        {{.capacity = capacity::Rate{1e-12}},
         "capacity.kbps of 1e-12 kbps is too small: one datagram would take longer than link time can count"},
        {{.delay = Duration::max()}, "delay and jitter together leave the range of link time"},
        {{.delay = {1ull << 61, 0}, .jitter = {1ull << 61, 0}}, "delay and jitter together leave the range of link time"},
        // Accepted: outages, certain losses, equal neighbours, zero periods.
        {{.loss = loss::GilbertElliott{0, 1, 0, 1}, .capacity = capacity::Rate{-1}}, ""},
        {{.capacity = capacity::Piecewise{{{ms(5), 0}, {ms(5), 1}}}}, ""},
        {{.capacity = capacity::Trace{{0, 0}, 0}}, ""},
        {{.capacity = capacity::Rate{1e-6}, .delay = ms(100)}, ""},
    };
    for (const auto& row : rows) {
        auto checked = check_link_config(row.config);
        // The standalone check and configure_link must agree on every row, so a configuration
        // cannot pass one and fail the other.
        auto link = configure_link<Packet>("egress", row.config, {});
        if (row.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().display();
            EXPECT_TRUE(link.has_value());
        } else {
            // Fatal, because the error is read next and exists only when the check refused.
            ASSERT_FALSE(checked.has_value()) << row.error;
            EXPECT_EQ(checked.error().display(), row.error);
            EXPECT_FALSE(link.has_value());
        }
    }
}

TEST(LinkText, Forms) {
    using capacity::RatePoint;
    // Reals print with the digits needed to read back the same value, and switch to an exponent
    // below 0.0001 and from 1e16 on. Rates round to whole kbit/s with ties to even: 2000.5 gives
    // 2000 and 2001.5 gives 2002. A trace that is empty or has a zero period shows a mean of 0, as
    // there is no period to divide by.
    const std::pair<std::string, std::string> rows[] = {
        {loss_text(loss::None{}), "None"},
        {loss_text(loss::Bernoulli{0.05}), "Bernoulli { p: 0.05 }"},
        {loss_text(loss::GilbertElliott{0.01, 0.5, 0, 1}),
         "GilbertElliott { p_good_to_bad: 0.01, p_bad_to_good: 0.5, loss_good: 0.0, loss_bad: 1.0 }"},
        {real_text(0.1 + 0.2), "0.30000000000000004"},
        {real_text(0.0001), "0.0001"},
        {real_text(0.00005), "5e-5"},
        {real_text(1.5e-7), "1.5e-7"},
        {real_text(1e15), "1000000000000000.0"},
        {real_text(1e16), "1e16"},
        {real_text(-2.5), "-2.5"},
        {capacity_text(capacity::Unlimited{}), "unlimited"},
        {capacity_text(capacity::Rate{2000}), "2000 kbps"},
        {capacity_text(capacity::Rate{2000.5}), "2000 kbps"},
        {capacity_text(capacity::Rate{2001.5}), "2002 kbps"},
        {capacity_text(capacity::Piecewise{{{ms(0), 1000}, {ms(1500), 0}, {ms(2000), 999.7}}}),
         "piecewise[0.0s:1000,1.5s:0,2.0s:1000]"},
        {capacity_text(capacity::Piecewise{}), "piecewise[]"},
        {capacity_text(capacity::Trace{{10, 20}, 1500}), "trace[2 opp / 20 ms, mean 1200 kbps]"},
        {capacity_text(capacity::Trace{{}, 1500}), "trace[0 opp / 0 ms, mean 0 kbps]"},
        {capacity_text(capacity::Trace{{0}, 1500}), "trace[1 opp / 0 ms, mean 0 kbps]"},
        {queue_text(queue::Unlimited{}), "Unlimited"},
        {queue_text(queue::Bytes{3000}), "Bytes(3000)"},
        {queue_text(queue::Delay{ms(50)}), "Delay(50ms)"},
        {queue_text(queue::Delay{ms(1500)}), "Delay(1.5s)"},
        {duration_text(ns(1'500)), "1.5µs"},
        {duration_text(ns(999)), "999ns"},
        {duration_text(Duration{}), "0ns"},
        {duration_text(Duration{2, 1}), "2.000000001s"},
        {duration_text(ns(1'000'001)), "1.000001ms"},
        {loss_at_text(LossAt::Arrival), "Arrival"},
        {loss_at_text(LossAt::Departure), "Departure"},
    };
    for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
}

TEST(LinkTime, RoundingAndRangeEnds) {
    struct Row {
        double secs;
        Duration want;
    };
    // Multiples of 2^-10 s are exact in binary, so their half nanoseconds are true ties and test
    // the rounding to even. A decimal such as 0.0048 is already slightly off as a double and must
    // still land on 4,800,000 ns.
    const Row rows[] = {
        {0.0048, us(4800)},
        {0x1.0p-10, ns(976'562)},      // 976,562.5 ns: the tie goes to the even neighbour
        {3 * 0x1.0p-10, ns(2'929'688)},  // 2,929,687.5 ns
        {1.9999999996, Duration{2, 0}},
        {-1.0, Duration{}},
        {std::nan(""), Duration{}},
        {1e30, Duration::max()},
    };
    for (const auto& row : rows) EXPECT_EQ(Duration::from_secs_f64(row.secs), row.want) << row.secs;
    EXPECT_EQ(saturating_add(Duration::max(), ns(1)), Duration::max());
    // The carry and, two lines down, the borrow across the second boundary mirror each other:
    // 1.999999999 s plus 1 ns gives 2 s, and taking 1 ns off 2 s leads back.
    EXPECT_EQ(saturating_add(Duration{1, 999'999'999}, ns(1)), (Duration{2, 0}));
    EXPECT_EQ(saturating_sub(ms(1), ms(2)), Duration{});
    EXPECT_EQ(saturating_sub(Duration{2, 0}, ns(1)), (Duration{1, 999'999'999}));
    // The wire size stops at the largest 32-bit value. Wrapping would make an enormous datagram
    // look tiny to the queue and the rate.
    EXPECT_EQ(wire_size(4'294'967'295ull + 10, 28), 4'294'967'295u);
    EXPECT_EQ(wire_size(1172, 28), 1200u);
}

}  // namespace
}  // namespace halvern::netem

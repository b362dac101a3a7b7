#include "transport/signaling/tests/support/pump_rig.hpp"

#include <stdexcept>

#include "base/random.hpp"
#include "base/testing/eventually.hpp"

namespace halvern::transport::signaling::testing {

namespace {
constexpr std::string_view kStarted =
    "signaling pump started; the silence limit is the long one until the backend's pings are seen to come often; "
    "every write is bounded by the send limit and the silence limit";
}  // namespace

PumpRig::PumpRig() : runtime(rt::RuntimeOptions{2, 1, 8, "test"}) {
    auto [out_tx, out_rx] = rt::unbounded_channel<AgentToServer>();
    auto [ask_tx, ask_rx] = rt::unbounded_channel<GoodbyeAsk>();
    auto [in_tx, in_rx] = rt::unbounded_channel<ServerToAgent>();
    auto [back_tx, back_rx] = rt::oneshot<std::vector<AgentToServer>>();
    outbound.emplace(std::move(out_tx));
    pump_outbound.emplace(std::move(out_rx));
    asks.emplace(std::move(ask_tx));
    pump_asks.emplace(std::move(ask_rx));
    inbound.emplace(std::move(in_rx));
    pump_inbound.emplace(std::move(in_tx));
    handback.emplace(std::move(back_rx));
    pump_handback.emplace(std::move(back_tx));
}

PumpRig::~PumpRig() {
    backend.hang_up();
    runtime.stop();
}

void PumpRig::start(std::uint64_t seed) {
    const std::string url = backend.url();
    auto request = build_upgrade_request(url, std::nullopt);
    if (!request) throw std::runtime_error(request.error().display());
    const SignalingLimits limits;
    const OpeningEnv env{rt::system_timers(), runtime.blocking(), system_resolver(), {}};
    auto opened = runtime.spawn("test-open", open_signaling_connection(*request, limits, url, env))
                      .blocking_join(rt::system_timers().after(std::chrono::seconds(10)));
    if (!opened || !*opened) throw std::runtime_error("the test connection did not open");

    queued_at_start_ = pump_outbound->len() + pump_asks->len();
    t0 = timers.now();
    link = new_link_state(limits.silence_long, t0);
    PumpInputs inputs{std::move((*opened)->socket), limits,
                      link,                         std::move(*pump_outbound),
                      std::move(*pump_asks),        std::move(*pump_inbound),
                      std::move(*pump_handback),    &timers,
                      seed};
    (void)spawn_signaling_pump(runtime.executor(), std::move(inputs));
    if (!wait_until([&] { return cap->count(kStarted) == 1; })) throw std::runtime_error("the pump did not start");
    if (queued_at_start_ == 0 && !wait_parked()) throw std::runtime_error("the pump did not wait");
}

bool PumpRig::wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
    return base::testing::eventually(condition, limit);
}

bool PumpRig::wait_write_pending(base::Instant at) {
    // While it writes the pump looks at nothing else: the one armed deadline
    // is the write's.
    // A 48 MiB message takes seconds to serialise and encrypt on a loaded
    // machine before its write is pending.
    return wait_until([&] { return outbound->len() == 0 && timers.armed() == 1 && timers.next_deadline() == at; },
                      std::chrono::seconds(60));
}

std::vector<AgentToServer> PumpRig::wait_end() {
    const auto limit = rt::system_timers().after(std::chrono::seconds(20));
    if (!handback) {
        // The test dropped the relay's side: the end shows as the inbound
        // channel's end.
        while (inbound->blocking_recv(limit)) {
        }
        return {};
    }
    auto list = handback->blocking_recv(limit);
    if (!list) throw std::runtime_error("the pump did not hand back");
    return std::move(*list);
}

LinkEnd PumpRig::end() const {
    auto end = read_link_state(*link);
    if (!end) throw std::runtime_error("the link has not ended");
    return *end;
}

bool PumpRig::wait_deadline(base::Instant at, std::chrono::seconds limit) {
    return wait_until([&] { return timers.next_deadline() == at; }, limit);
}

void PumpRig::ping_and_read_pong() {
    backend.text(R"({"type":"ping"})");
    auto r = backend.read();
    if (r.kind != ServerWs::Read::Kind::Text || r.payload != R"({"type":"pong"})") {
        std::string why;
        for (const auto& rec : cap->find("halvern_transport::signaling", "signaling pump exited")) {
            why = rec.field_text("why") + " (" + rec.field_text("cause") + ")";
        }
        throw std::runtime_error("no pong for the ping; the pump: " + why);
    }
    if (!wait_parked()) throw std::runtime_error("the pump did not wait again after its pong");
}

bool PumpRig::wait_parked() {
    return wait_until([&] {
        const base::Duration limit = std::chrono::milliseconds(link->silence_limit_ms.load());
        return timers.armed() == 1 && timers.next_deadline() == clock.now() + limit;
    });
}

std::uint64_t seed_starting_at(std::size_t source) {
    for (std::uint64_t seed = 1;; ++seed) {
        base::SeededRandom r(seed);
        if (r.next_u64() % 4 == source) return seed;
    }
}

}  // namespace halvern::transport::signaling::testing

#include "transport/shaper/shaped_socket.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "transport/shaper/log_target.hpp"
#include "transport/udp/detail/asio_socket.hpp"

namespace halvern::transport::shaper {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const char* dir_text(Direction dir) { return dir == Direction::Egress ? "egress" : "ingress"; }

std::uint64_t whole_ms(netem::Duration d) { return d.secs * 1000 + d.nanos / 1'000'000; }

std::string kbps_text(std::uint64_t bytes, double window_secs) {
    return fmt::format("{:.0f}", static_cast<double>(bytes) * 8.0 / window_secs / 1000.0);
}

void wake(ShaperShared& shared, Direction dir) {
    (dir == Direction::Egress ? shared.egress_thread : shared.ingress_thread).unpark();
}

// The items each delay thread hands on.
struct EgressItem {
    std::vector<std::uint8_t> payload;
    SocketAddr to;
};

template <class Item>
void shaper_thread(const std::shared_ptr<ShaperShared>& shared, Direction dir, base::rt::Sender<Item> out) {
    HLOG_DEBUG(kTarget, "link shaper thread started", {"socket", shared->socket}, {"dir", dir_text(dir)});
    Parker& parker = dir == Direction::Egress ? shared->egress_thread : shared->ingress_thread;
    std::vector<ShapedDatagram> due;
    while (!shared->released.load(std::memory_order_acquire)) {
        std::optional<netem::Duration> wait;
        {
            std::lock_guard lock(shared->mutex);
            ShaperState& state = shared->state;
            set_shaper_blackout(*shared, state);
            auto& link = dir == Direction::Egress ? state.egress : state.ingress;
            const netem::Duration now = shared->link_time();
            while (auto d = netem::link_poll_due(link, now)) due.push_back(std::move(*d));
            if (auto next = netem::link_next_due(link)) wait = netem::saturating_sub(*next, now);
            if (!due.empty() && state.blackout) {
                HLOG_TRACE(kTarget, "blackout: in-flight datagrams dropped as they came due",
                           {"socket", shared->socket}, {"dir", dir_text(dir)}, {"packets", due.size()});
                if (dir == Direction::Egress) {
                    state.period.eg_drop_blackout += due.size();
                    state.eg_drop_blackout_total += due.size();
                } else {
                    state.period.in_drop_blackout += due.size();
                    state.in_drop_blackout_total += due.size();
                }
                due.clear();
            } else if (dir == Direction::Egress) {
                state.period.eg_out += due.size();
                for (const auto& d : due) state.period.eg_out_bytes += d.payload.size();
            } else {
                state.period.in_out += due.size();
            }
        }
        for (auto& d : due) {
            Item item;
            if constexpr (std::is_same_v<Item, EgressItem>) {
                item = EgressItem{std::move(d.payload), d.to};
            } else {
                item = IngressItem{IngressDatagram{std::move(d.payload), d.from}};
            }
            if (!out.try_send(std::move(item))) {
                HLOG_DEBUG(kTarget, "link shaper thread: its consumer is gone; stopping", {"socket", shared->socket},
                           {"dir", dir_text(dir)});
                return;
            }
        }
        due.clear();
        const ThreadWait how = delay_thread_wait(wait);
        if (how.kind == ThreadWait::Kind::Park) {
            parker.park(how.duration);
        } else if (how.kind == ThreadWait::Kind::Sleep) {
            std::this_thread::sleep_for(how.duration);
        }
    }
    HLOG_DEBUG(kTarget, "link shaper thread stopped", {"socket", shared->socket}, {"dir", dir_text(dir)});
}

base::rt::Awaitable<void> shaper_writer(udp::UdpSocket socket, std::shared_ptr<ShaperShared> shared,
                                        base::rt::Receiver<EgressItem> in) {
    while (auto item = co_await in.recv()) {
        auto sent = co_await socket.send_to(item->payload, item->to);
        if (!sent) {
            const std::string error = sent.error().display();
            HLOG_TRACE(kTarget, fmt::format("shaped udp send failed: {}", error), {"socket", shared->socket},
                       {"to", item->to.to_string()});
            std::lock_guard lock(shared->mutex);
            shared->state.period.send_errors += 1;
            shared->state.period.last_send_error = fmt::format("{} (to {})", error, item->to.to_string());
            shared->state.send_errors_total += 1;
        }
    }
    HLOG_DEBUG(kTarget, "link shaper writer stopped", {"socket", shared->socket});
}

void report(ShaperShared& shared) {
    PeriodCounters period;
    netem::WindowStats eg, in;
    std::uint64_t eg_queued_bytes = 0;
    netem::Duration eg_queue;
    bool blackout = false;
    double window_secs = 0;
    {
        std::lock_guard lock(shared.mutex);
        ShaperState& state = shared.state;
        const netem::Duration now = shared.link_time();
        const auto instant = std::chrono::steady_clock::now();
        window_secs = std::max(std::chrono::duration<double>(instant - state.period_start).count(), 0.001);
        state.period_start = instant;
        period = std::exchange(state.period, {});
        eg = netem::take_window_stats(state.egress);
        in = netem::take_window_stats(state.ingress);
        eg_queued_bytes = netem::link_queued_bytes(state.egress, now);
        eg_queue = netem::link_queue_wait(state.egress, now);
        blackout = state.blackout;
    }
    const bool quiet = period.eg_in == 0 && period.eg_out == 0 && period.eg_drop_blackout == 0 && period.in_in == 0 &&
                       period.in_out == 0 && period.in_drop_blackout == 0 && period.send_errors == 0 &&
                       period.recv_errors == 0 && eg == netem::WindowStats{} && in == netem::WindowStats{} &&
                       eg_queued_bytes == 0;
    if (quiet) return;
    HLOG_DEBUG(kTarget, "link shaper", {"socket", shared.socket}, {"blackout", blackout}, {"eg_in", period.eg_in},
               {"eg_in_kbps", kbps_text(period.eg_in_bytes, window_secs)}, {"eg_out", period.eg_out},
               {"eg_out_kbps", kbps_text(period.eg_out_bytes, window_secs)}, {"eg_queued_bytes", eg_queued_bytes},
               {"eg_queue_ms", whole_ms(eg_queue)}, {"eg_max_sojourn_ms", whole_ms(eg.max_sojourn)},
               {"eg_drop_queue", eg.drop_queue}, {"eg_drop_loss", eg.drop_loss},
               {"eg_drop_blackout", period.eg_drop_blackout}, {"in_in", period.in_in},
               {"in_in_kbps", kbps_text(period.in_in_bytes, window_secs)}, {"in_out", period.in_out},
               {"in_drop_loss", in.drop_loss}, {"in_drop_blackout", period.in_drop_blackout},
               {"send_errors", period.send_errors}, {"last_send_error", period.last_send_error.value_or("-")},
               {"recv_errors", period.recv_errors}, {"last_recv_error", period.last_recv_error.value_or("-")});
}

}  // namespace

struct ReaderStop {
    explicit ReaderStop(const asio::any_io_executor& strand) : strand(strand), timer(strand) {}
    asio::any_io_executor strand;
    asio::steady_timer timer;  // never expires; cancelled to stop the reader
    std::atomic<bool> stopped{false};

    void stop(const std::shared_ptr<ReaderStop>& self) {
        stopped.store(true, std::memory_order_release);
        asio::post(strand, [self] { self->timer.cancel(); });
    }
};

namespace {

// Whether the reader should end: the release aborts it, and a released
// socket's reader ends at its next wake even before the abort reaches it.
bool reader_stopped(const ShaperShared& shared, const ReaderStop& stop) {
    return stop.stopped.load(std::memory_order_acquire) || shared.released.load(std::memory_order_acquire);
}

// The reader's once-a-second report: the first tick at once, missed ticks
// skipped. It runs beside the receive loop on the same strand, so that a
// tick never races a receive that has already taken a datagram.
base::rt::Awaitable<void> shaper_ticker(std::shared_ptr<ShaperShared> shared, std::shared_ptr<ReaderStop> stop) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer ticker(stop->strand);
    auto next_tick = std::chrono::steady_clock::now();
    while (!reader_stopped(*shared, *stop)) {
        ticker.expires_at(next_tick);
        auto token = asio::as_tuple(asio::use_awaitable);
        auto ready = co_await (ticker.async_wait(token) || stop->timer.async_wait(token));
        if (ready.index() == 1 || reader_stopped(*shared, *stop)) break;
        report(*shared);
        const auto now = std::chrono::steady_clock::now();
        next_tick += 1s;
        if (next_tick <= now) next_tick = now + 1s;
    }
}

base::rt::Awaitable<void> shaper_reader(udp::UdpSocket socket, std::shared_ptr<ShaperShared> shared,
                                        base::rt::Sender<IngressItem> out, std::shared_ptr<ReaderStop> stop) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::uint8_t> buffer(65'536);
    auto& real = socket.impl().socket;
    while (!reader_stopped(*shared, *stop)) {
        asio::ip::udp::endpoint from_endpoint;
        auto token = asio::as_tuple(asio::use_awaitable);
        auto ready = co_await (real.async_receive_from(asio::buffer(buffer), from_endpoint, token) ||
                               stop->timer.async_wait(token));
        if (ready.index() == 1) break;
        auto [ec, n] = std::get<0>(ready);
        if (!ec) {
            const SocketAddr from = udp::from_endpoint(from_endpoint);
            bool woke = false;
            {
                std::lock_guard lock(shared->mutex);
                ShaperState& state = shared->state;
                set_shaper_blackout(*shared, state);
                state.period.in_in += 1;
                state.period.in_in_bytes += n;
                if (state.blackout) {
                    state.period.in_drop_blackout += 1;
                    state.in_drop_blackout_total += 1;
                    HLOG_TRACE(kTarget, "ingress: blackout drop", {"socket", shared->socket}, {"bytes", n},
                               {"from", from.to_string()});
                    continue;
                }
                const bool was_empty = netem::link_in_flight(state.ingress) == 0;
                ShapedDatagram d{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)),
                                 from, shared->local};
                netem::link_admit(state.ingress, shared->link_time(), std::move(d));
                woke = was_empty && netem::link_in_flight(state.ingress) > 0;
            }
            if (woke) wake(*shared, Direction::Ingress);
            continue;
        }
        const base::Error error(ec);
        bool blackout = false;
        {
            std::lock_guard lock(shared->mutex);
            shared->state.period.recv_errors += 1;
            shared->state.period.last_recv_error = error.display();
            shared->state.recv_errors_total += 1;
            blackout = shared->state.blackout;
        }
        if (blackout) {
            HLOG_TRACE(kTarget, fmt::format("receive error during a blackout; dropped: {}", error.display()),
                       {"socket", shared->socket});
        } else {
            HLOG_TRACE(kTarget, fmt::format("receive error passed on: {}", error.display()), {"socket", shared->socket});
            if (!out.try_send(IngressItem{error})) {
                HLOG_DEBUG(kTarget, "link shaper reader: the peer is gone; stopping", {"socket", shared->socket});
                break;
            }
        }
        asio::steady_timer pause(stop->strand, 1ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

ThreadWait delay_thread_wait(std::optional<netem::Duration> until_due) {
    if (!until_due) return {ThreadWait::Kind::Park, 100ms};
    const base::Duration wait = std::chrono::duration_cast<base::Duration>(std::chrono::seconds(until_due->secs)) +
                                std::chrono::nanoseconds(until_due->nanos);
    if (wait > 20ms) return {ThreadWait::Kind::Park, wait - 17ms};
    if (wait > base::Duration::zero()) return {ThreadWait::Kind::Sleep, wait};
    return {};
}

void Parker::park(base::Duration timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return token_; });
    token_ = false;
}

void Parker::unpark() {
    {
        std::lock_guard lock(mutex_);
        token_ = true;
    }
    cv_.notify_one();
}

netem::Duration ShaperShared::link_time() const {
    return netem::Duration::from_chrono(std::chrono::steady_clock::now() - created);
}

void set_shaper_blackout(ShaperShared& shared, ShaperState& state) {
    const std::uint64_t generation = shared.shaper->generation();
    if (generation == state.generation) return;
    const LinkProfile profile = shared.shaper->profile();
    const netem::Duration now = shared.link_time();
    // The handle checks every profile it publishes, so these are accepted.
    (void)netem::reconfigure_link(state.egress, egress_link_config(profile), now);
    (void)netem::reconfigure_link(state.ingress, ingress_link_config(profile), now);
    if (profile.blackout != state.blackout) {
        HLOG_DEBUG(kTarget,
                   fmt::format("link shaper: blackout {}", profile.blackout
                                                               ? "begins; everything in flight is dropped as it comes due"
                                                               : "ends"),
                   {"socket", shared.socket}, {"blackout", profile.blackout},
                   {"in_flight_egress", netem::link_in_flight(state.egress)},
                   {"in_flight_ingress", netem::link_in_flight(state.ingress)});
        state.blackout = profile.blackout;
    }
    state.generation = generation;
    HLOG_DEBUG(kTarget, "link profile applied to this socket", {"socket", shared.socket}, {"generation", generation},
               {"profile", profile_text(profile)});
}

base::Result<ShapedSocket> wrap_socket_in_shaper(udp::UdpSocket socket, std::shared_ptr<LinkShaper> shaper,
                                                 const base::ThreadStarter& start_thread) {
    auto local = socket.local_addr();
    if (!local) return base::fail(std::move(local.error()));
    const std::uint64_t n = shaper->take_socket_number();
    const std::uint64_t generation = shaper->generation();
    const LinkProfile profile = shaper->profile();
    if (auto checked = check_profile(profile); !checked) return base::fail(std::move(checked.error()));
    const std::uint64_t seed = profile.seed.value_or(kDefaultSeed);
    const auto created = std::chrono::steady_clock::now();

    auto egress = netem::configure_link<ShapedDatagram>("egress", egress_link_config(profile),
                                                        egress_generator_state(seed));
    if (!egress) return base::fail(std::move(egress.error()));
    netem::set_link_mode(*egress);
    auto ingress = netem::configure_link<ShapedDatagram>("ingress", ingress_link_config(profile),
                                                         ingress_generator_state(seed));
    if (!ingress) return base::fail(std::move(ingress.error()));
    netem::set_link_mode(*ingress);

    auto shared = std::make_shared<ShaperShared>();
    shared->socket = fmt::format("udp:{}#{}", local->port, n);
    shared->created = created;
    shared->local = *local;
    shared->shaper = std::move(shaper);
    shared->state.egress = std::move(*egress);
    shared->state.ingress = std::move(*ingress);
    shared->state.period_start = std::chrono::steady_clock::now();
    shared->state.generation = generation;
    shared->state.blackout = profile.blackout;

    auto [egress_tx, egress_rx] = base::rt::unbounded_channel<EgressItem>();
    auto [ingress_tx, ingress_rx] = base::rt::unbounded_channel<IngressItem>();

    auto egress_started = start_thread(fmt::format("shaper-egress-{}", local->port),
                                       [shared, tx = std::move(egress_tx)]() mutable {
                                           shaper_thread(shared, Direction::Egress, std::move(tx));
                                       });
    if (!egress_started) return base::fail(std::move(egress_started.error()));

    auto ingress_started = start_thread(fmt::format("shaper-ingress-{}", local->port),
                                        [shared, tx = ingress_tx]() mutable {
                                            shaper_thread(shared, Direction::Ingress, std::move(tx));
                                        });
    if (!ingress_started) {
        // The egress thread is already running: stop it rather than leave it
        // parked on a socket that never came to be.
        shared->released.store(true, std::memory_order_release);
        wake(*shared, Direction::Egress);
        return base::fail(std::move(ingress_started.error()));
    }

    auto strand = asio::make_strand(socket.impl().socket.get_executor());
    auto stop = std::make_shared<ReaderStop>(strand);
    auto on_end = [](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                base::report_panic({"link shaper", e.what()});
            } catch (...) {
                base::report_panic({"link shaper", "unknown exception"});
            }
        }
    };
    asio::co_spawn(strand, shaper_writer(socket, shared, std::move(egress_rx)), on_end);
    stop->timer.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(strand, shaper_reader(socket, shared, std::move(ingress_tx), stop), on_end);
    asio::co_spawn(strand, shaper_ticker(shared, stop), on_end);

    HLOG_INFO(kTarget, "link shaper wraps this peer's socket", {"socket", shared->socket},
              {"local", local->to_string()}, {"seed", seed}, {"generation", generation},
              {"profile", profile_text(profile)});

    ShapedSocket out;
    out.shared_ = std::move(shared);
    out.ingress_rx_.emplace(std::move(ingress_rx));
    out.reader_ = std::move(stop);
    return out;
}

std::size_t shaped_send(ShapedSocket& socket, std::span<const std::uint8_t> payload, SocketAddr to) {
    ShaperShared& shared = *socket.shared_;
    bool woke = false;
    {
        std::lock_guard lock(shared.mutex);
        ShaperState& state = shared.state;
        set_shaper_blackout(shared, state);
        state.period.eg_in += 1;
        state.period.eg_in_bytes += payload.size();
        if (state.blackout) {
            state.period.eg_drop_blackout += 1;
            state.eg_drop_blackout_total += 1;
            HLOG_TRACE(kTarget, "egress: blackout drop", {"socket", shared.socket}, {"bytes", payload.size()},
                       {"to", to.to_string()});
            return payload.size();
        }
        const bool was_empty = netem::link_in_flight(state.egress) == 0;
        netem::link_admit(state.egress, shared.link_time(),
                          ShapedDatagram{{payload.begin(), payload.end()}, shared.local, to});
        woke = was_empty && netem::link_in_flight(state.egress) > 0;
    }
    if (woke) wake(shared, Direction::Egress);
    return payload.size();
}

base::rt::Awaitable<base::Result<udp::Received>> shaped_recv(ShapedSocket& socket, std::span<std::uint8_t> buffer) {
    auto item = co_await socket.ingress_rx_->recv();
    if (!item) {
        // The reader and the ingress thread are both gone: say so once, and
        // fail every receive so the session ends instead of going deaf.
        if (!socket.ingress_stop_logged_) {
            socket.ingress_stop_logged_ = true;
            HLOG_ERROR(kTarget,
                       "link shaper's ingress machinery stopped while the peer still runs; nothing more will be "
                       "received on this socket",
                       {"socket", socket.shared_->socket});
        }
        co_return base::fail("the link shaper's ingress side has stopped");
    }
    if (auto* error = std::get_if<base::Error>(&*item)) co_return base::fail(std::move(*error));
    auto& d = std::get<IngressDatagram>(*item);
    const std::size_t kept = std::min(d.payload.size(), buffer.size());
    std::copy_n(d.payload.begin(), kept, buffer.begin());
    if (kept < d.payload.size()) {
        HLOG_DEBUG(kTarget, "ingress datagram larger than the caller's buffer; truncated",
                   {"socket", socket.shared_->socket}, {"bytes", d.payload.size()}, {"kept", kept},
                   {"from", d.from.to_string()});
    }
    co_return udp::Received{kept, d.from};
}

void release_shaped_socket(ShapedSocket& socket) {
    if (!socket.shared_) return;
    ShaperShared& shared = *socket.shared_;
    shared.released.store(true, std::memory_order_release);
    wake(shared, Direction::Egress);
    wake(shared, Direction::Ingress);
    socket.reader_->stop(socket.reader_);
    {
        std::lock_guard lock(shared.mutex);
        const ShaperState& s = shared.state;
        const auto lived = std::chrono::duration<double>(std::chrono::steady_clock::now() - shared.created).count();
        HLOG_DEBUG(kTarget, "link shaper released this socket: totals", {"socket", shared.socket},
                   {"lived_s", fmt::format("{:.1f}", lived)}, {"eg_sent", s.egress.lifetime.offered},
                   {"eg_delivered", s.egress.lifetime.delivered}, {"eg_drop_queue", s.egress.lifetime.drop_queue},
                   {"eg_drop_loss", s.egress.lifetime.drop_loss}, {"eg_drop_blackout", s.eg_drop_blackout_total},
                   {"eg_max_sojourn_ms", whole_ms(s.egress.lifetime.max_sojourn)},
                   {"eg_in_flight", netem::link_in_flight(s.egress)}, {"in_received", s.ingress.lifetime.offered},
                   {"in_delivered", s.ingress.lifetime.delivered}, {"in_drop_loss", s.ingress.lifetime.drop_loss},
                   {"in_drop_blackout", s.in_drop_blackout_total}, {"send_errors", s.send_errors_total},
                   {"recv_errors", s.recv_errors_total});
    }
    socket.shared_.reset();
    socket.ingress_rx_.reset();
    socket.reader_.reset();
}

ShapedSocket::ShapedSocket(ShapedSocket&&) noexcept = default;
ShapedSocket& ShapedSocket::operator=(ShapedSocket&& other) noexcept {
    if (this != &other) {
        release_shaped_socket(*this);
        shared_ = std::move(other.shared_);
        ingress_rx_ = std::move(other.ingress_rx_);
        reader_ = std::move(other.reader_);
        ingress_stop_logged_ = other.ingress_stop_logged_;
    }
    return *this;
}
ShapedSocket::~ShapedSocket() { release_shaped_socket(*this); }

}  // namespace halvern::transport::shaper

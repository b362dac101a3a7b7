#pragma once
// One direction of an emulated network path. A passive structure: the
// caller admits each datagram at the current link time, the link decides at
// once whether it is lost, when it leaves the bottleneck and when it is due
// at the far end, and keeps it until `link_poll_due` hands it back. No
// thread, clock or lock of its own: the caller supplies link time and
// serialises every call.
//
// The datagram is the caller's record; the link reads only the length of
// its `payload` and returns the record unchanged.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "netem/link_config.hpp"
#include "netem/link_time.hpp"
#include "base/xoshiro.hpp"

namespace halvern::netem {

using base::GeneratorState;
using base::splitmix64_state;

template <class D>
concept LinkDatagram = std::movable<D> && requires(const D& d) {
    { d.payload.size() } -> std::convertible_to<std::size_t>;
};

struct WindowStats {
    std::uint64_t drop_queue = 0;
    std::uint64_t drop_loss = 0;
    Duration max_sojourn{};
    friend bool operator==(const WindowStats&, const WindowStats&) = default;
};

struct LifetimeStats {
    std::uint64_t offered = 0;
    std::uint64_t drop_queue = 0;
    std::uint64_t drop_loss = 0;
    Duration max_sojourn{};
    std::uint64_t delivered = 0;
    friend bool operator==(const LifetimeStats&, const LifetimeStats&) = default;
};

// The opportunity a trace position names and the wire bytes free in it.
struct TraceSlot {
    std::uint64_t index = 0;
    std::uint32_t bytes = 0;
    friend bool operator==(const TraceSlot&, const TraceSlot&) = default;
};

struct BacklogEntry {
    Duration departure{};
    std::uint32_t wire_bytes = 0;
};

// Everything of a link but its scheduled datagrams.
struct LinkState {
    std::string name;  // "egress" or "ingress": the `link` field of every event
    LinkConfig config;
    bool ideal = true;
    bool bad_state = false;
    GeneratorState rng{};
    std::optional<TraceSlot> trace_cursor;
    std::deque<BacklogEntry> backlog;
    std::uint64_t backlog_bytes = 0;
    Duration busy_until{};
    Duration last_due{};
    std::uint64_t seq = 0;
    WindowStats window;
    LifetimeStats lifetime;
};

// When an admitted datagram comes due, and whether it counts as delivered.
struct Schedule {
    Duration due{};
    std::uint64_t seq = 0;
    bool counted = false;
};

namespace detail {
// The admission's decisions and bookkeeping; nothing when the datagram is
// lost, dropped by the queue or never delivered.
[[nodiscard]] std::optional<Schedule> admit(LinkState& link, Duration now, std::size_t payload_len);
void log_configured(const LinkState& link);
void leave_ideal(LinkState& link);
[[nodiscard]] base::Result<void> reconfigure(LinkState& link, LinkConfig config, Duration now,
                                             std::uint64_t in_flight);
}  // namespace detail

template <LinkDatagram D>
struct Link : LinkState {
    struct Entry {
        D datagram;
        Schedule schedule;
    };
    // Binary heap, the earliest due first and for equal due times the lower
    // seq first.
    std::vector<Entry> scheduled;

    static bool later(const Entry& a, const Entry& b) {
        if (a.schedule.due != b.schedule.due) return a.schedule.due > b.schedule.due;
        return a.schedule.seq > b.schedule.seq;
    }
};

// The wire size of a payload: its length plus the overhead, saturating at
// 4,294,967,295.
[[nodiscard]] std::uint32_t wire_size(std::size_t payload_len, std::uint32_t overhead_bytes);

// A new link in ideal mode; logs "link configured". A configuration that
// `check_link_config` refuses gives its error and no link.
template <LinkDatagram D>
[[nodiscard]] base::Result<Link<D>> configure_link(std::string name, LinkConfig config, GeneratorState rng) {
    if (auto checked = check_link_config(config); !checked) return std::unexpected(std::move(checked.error()));
    Link<D> link;
    link.name = std::move(name);
    link.config = std::move(config);
    link.rng = rng;
    detail::log_configured(link);
    return link;
}

// Leaves ideal mode (every statistic back to zero); a link already in
// emulated mode is left as it is.
void set_link_mode(LinkState& link);

// Loses, queues or drops the datagram, or schedules it.
template <LinkDatagram D>
void link_admit(Link<D>& link, Duration now, D datagram) {
    auto schedule = detail::admit(link, now, static_cast<std::size_t>(datagram.payload.size()));
    if (!schedule) return;
    link.scheduled.push_back({std::move(datagram), *schedule});
    std::push_heap(link.scheduled.begin(), link.scheduled.end(), &Link<D>::later);
}

// The earliest scheduled datagram if it is due at or before `now`.
template <LinkDatagram D>
[[nodiscard]] std::optional<D> link_poll_due(Link<D>& link, Duration now) {
    if (link.scheduled.empty() || link.scheduled.front().schedule.due > now) return std::nullopt;
    std::pop_heap(link.scheduled.begin(), link.scheduled.end(), &Link<D>::later);
    auto entry = std::move(link.scheduled.back());
    link.scheduled.pop_back();
    if (entry.schedule.counted) ++link.lifetime.delivered;
    return std::move(entry.datagram);
}

// The due time of the earliest scheduled datagram.
template <LinkDatagram D>
[[nodiscard]] std::optional<Duration> link_next_due(const Link<D>& link) {
    if (link.scheduled.empty()) return std::nullopt;
    return link.scheduled.front().schedule.due;
}

template <LinkDatagram D>
[[nodiscard]] std::uint64_t link_in_flight(const Link<D>& link) {
    return link.scheduled.size();
}

// Replaces the configuration; datagrams already accepted keep their timing.
// A configuration that `check_link_config` refuses leaves the link as it is.
template <LinkDatagram D>
[[nodiscard]] base::Result<void> reconfigure_link(Link<D>& link, LinkConfig config, Duration now) {
    return detail::reconfigure(link, std::move(config), now, link_in_flight(link));
}

// `Trace` only: the opportunity a datagram admitted now would start in.
[[nodiscard]] std::optional<TraceSlot> next_opportunity(const LinkState& link, Duration now);
// How long a datagram admitted now would wait before its transmission starts.
[[nodiscard]] Duration link_queue_wait(const LinkState& link, Duration now);
// Wire bytes of the backlog still to leave the bottleneck after `now`.
[[nodiscard]] std::uint64_t link_queued_bytes(const LinkState& link, Duration now);
// The window statistics, set back to zero.
[[nodiscard]] WindowStats take_window_stats(LinkState& link);

}  // namespace halvern::netem

#pragma once
// The session's pacer: the leaky bucket when the session runs a bandwidth
// estimator, the pass-through pacer when it does not. One surface for the
// send path: the timer step, the queue to serve, the bookkeeping after a
// send and the next instant.

#include <optional>
#include <variant>
#include <vector>

#include "media/pacer/leaky_bucket.hpp"
#include "media/pacer/null_pacer.hpp"

namespace pelago::pacer {

class Pacer {
public:
    explicit Pacer(NullPacer p) : p_(std::move(p)) {}
    explicit Pacer(LeakyBucketPacer p) : p_(std::move(p)) {}

    // Gives the padding the session is to add to the named stream. Leaves
    // the previous step's states in `states` (see LeakyBucketPacer).
    std::optional<PaddingRequest> handle_timeout(Instant now, std::vector<QueueState>&& states);
    std::optional<PolledQueue> poll_queue();
    void register_send(Instant now, std::uint64_t size, const QueueId& queue);
    [[nodiscard]] std::optional<Instant> poll_timeout() const;

    [[nodiscard]] LeakyBucketPacer* leaky() { return std::get_if<LeakyBucketPacer>(&p_); }
    [[nodiscard]] const LeakyBucketPacer* leaky() const { return std::get_if<LeakyBucketPacer>(&p_); }
    [[nodiscard]] bool is_null() const { return std::holds_alternative<NullPacer>(p_); }

private:
    std::variant<NullPacer, LeakyBucketPacer> p_;
};

}  // namespace pelago::pacer

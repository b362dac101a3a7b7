#pragma once
// The quality controller of one session: which rung of the ladder the
// encoder runs at, with the evidence the decision and the session's other
// control outputs rest on (the encoder budget, drain mode, the estimator's
// probe target and its re-anchors). Sans-IO: the session control task
// builds a `TickInput` every 200 ms, calls `quality_tick`, and takes the
// tick's results out of the controller. No clock, lock or runtime here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/quality/quality/arms.hpp"
#include "core/quality/quality/clock.hpp"
#include "core/quality/quality/drain.hpp"
#include "core/quality/quality/evidence.hpp"
#include "core/quality/quality/ladder.hpp"
#include "core/quality/quality/page.hpp"
#include "core/quality/quality/policy.hpp"
#include "core/quality/quality/prices.hpp"
#include "core/quality/quality/probe.hpp"
#include "core/quality/quality/receiver.hpp"
#include "core/quality/quality/recovery.hpp"
#include "core/quality/quality/reopen.hpp"
#include "core/quality/quality/startup.hpp"
#include "core/quality/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController {
    QualityController(QualityPolicy policy, std::size_t start_rung_index, QualityChoice choice);

    QualityPolicy policy;
    // Pricing inputs.
    std::vector<Rung> ladder_in_force;
    std::vector<Rung> pinned_ladder;
    // The viewer's pin, a picture height, while one is in force.
    std::optional<std::uint32_t> pin;
    PictureSize source = kAssumedStartSource;
    QualityChoice choice;
    // The source size the prices use, and whether the profile's rule was
    // judged for it (kept for the control task).
    PictureSize priced = kAssumedStartSource;
    bool profile_rule_judged = false;

    TickClock tick_clock;
    LadderState ladder;
    StartupWindow startup;
    EstimateEvidence evidence;
    RecoveryState recovery;
    ReopenState reopen;
    ReceiverState receiver;
    DrainState drain;
    ProbeState probe;
    PageState page;

    // Deposited by the control task before a tick, taken by it.
    std::optional<DeliverySample> delivery_sample;
};

// One tick: the rung moved to, or none. The move's reason is in
// `ladder.move_reason`.
[[nodiscard]] std::optional<Rung> quality_tick(QualityController& c, const TickInput& in);

// The current rung, its index clamped to the ladder's last entry.
[[nodiscard]] const Rung& current_rung(const QualityController& c);
[[nodiscard]] std::size_t clamped_index(const QualityController& c, std::size_t index);
[[nodiscard]] const Rung& rung_at(const QualityController& c, std::size_t index);
// "540p@30"; "-" for none or an index outside the ladder.
[[nodiscard]] std::string format_rung(const QualityController& c, std::optional<std::size_t> index);
[[nodiscard]] std::string format_rung(const Rung& rung);
// An optional figure as a log field: the number, or "-".
[[nodiscard]] log::Field opt_field(std::string_view name, std::optional<std::uint32_t> v);
// One decimal, or "-".
[[nodiscard]] std::string format_opt(std::optional<float> v);
[[nodiscard]] std::string fixed2(double v);
[[nodiscard]] std::string fixed1(double v);

// The price inputs of the controller as it stands.
[[nodiscard]] PriceInputs price_inputs(const QualityController& c);
[[nodiscard]] std::uint32_t rung_budget(const QualityController& c);

// The three words in which the controller sums up the receiver: none means
// the receiver calls the path clean.
[[nodiscard]] std::optional<std::string_view> receiver_trouble_word(const QualityController& c);
[[nodiscard]] std::optional<std::string_view> link_evidence(const QualityController& c);
[[nodiscard]] std::optional<std::string_view> receiver_word(const QualityController& c);

// Whether a brake is in force, and a brake the receiver's reports set.
[[nodiscard]] bool brake_in_force(const QualityController& c);
[[nodiscard]] bool refused_by_receiver(const QualityController& c);
[[nodiscard]] std::string brake_word(const QualityController& c);

// The encoder budget the control task hands to the encode loop: the rung's
// budget under the brake's cap, pushed back by our queue, at least 120.
[[nodiscard]] std::uint32_t encoder_budget_kbps(const QualityController& c);
[[nodiscard]] std::uint32_t pushed_back_budget_kbps(std::uint32_t base, std::optional<std::uint32_t> brake_cap,
                                                    float queue_pressure, double pushback_depth);

}  // namespace halvern::core::quality

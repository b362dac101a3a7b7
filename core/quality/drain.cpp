#include "core/quality/drain.hpp"

#include "core/quality/controller.hpp"

namespace halvern::core::quality {

// Drain mode is not entered yet: every entry is vetoed, so the controller
// is never draining and the delivery evidence only keeps its history.

void viewer_delivery(QualityController& c) { c.drain.viewer_report.reset(); }

bool drain_checks(QualityController& c, const TickInput&) { return c.drain.in_drain; }

void drain_report_checks(QualityController&, const ReceiverReport&) {}

bool drain_entry_vetoed(QualityController&, std::uint32_t, std::string_view) { return true; }

void enter_drain(QualityController&, std::uint32_t, std::uint32_t, bool, std::uint32_t, std::uint32_t) {}

void restart_viewer_delivery(QualityController&, std::string_view) {}

void forget_drain_reference(QualityController& c, std::string_view) { c.receiver.drain_ref_ms.reset(); }

}  // namespace halvern::core::quality

#pragma once
// The cursor side of the input backend as a session's cursor reports read
// it: the cursor sync's poll and the description of a new shape.

#include "base/time.hpp"
#include "core/session/cursor_report/cursor_report.hpp"
#include "input/cursor_shape/cursor_shape.hpp"
#include "input/cursor_sync/cursor_sync.hpp"

namespace halvern::input {

// The texts a shape description logs ("32x32", "4,4", "x -4..+27, y -4..+27", "colour").
[[nodiscard]] core::cursor_report::CursorShapeDescription describe_shape_facts(const CursorShapeFacts& facts);

class BackendCursorReadout final : public core::cursor_report::CursorReadout {
public:
    BackendCursorReadout(CursorSync& sync, platform::CursorShapeSystem& shapes, platform::ProcessQuery& processes,
                         const base::Clock& clock)
        : sync_(sync), shapes_(shapes), processes_(processes), clock_(clock) {}

    bool reads_cursor() override { return true; }
    std::optional<core::cursor_report::CursorPoll> poll_cursor_report() override;
    std::optional<core::cursor_report::CursorShapeDescription> capture_cursor_shape(
        const core::cursor_report::CursorPoll& poll) override;

private:
    CursorSync& sync_;
    platform::CursorShapeSystem& shapes_;
    platform::ProcessQuery& processes_;
    const base::Clock& clock_;
};

}  // namespace halvern::input

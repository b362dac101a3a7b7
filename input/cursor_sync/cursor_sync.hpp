#pragma once
// The cursor sync: turns the viewer's pointer input into pointer motion so
// that the PC's cursor lands where the viewer's own pointer is, without
// taking from a game the raw counts it expects. Each relative move goes
// one of three ways ("camera": the hand's distance as raw counts; "point":
// an absolute placement on the viewer's target; "exact": counts computed
// through the learned gain, with a bounded correction toward the aim).
// After each move it watches the real cursor, re-anchors when the cursor
// went elsewhere, and counts what it did in a window logged about once a
// second. One per process, shared by every session, behind its own lock.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "input/cursor_sync/gain.hpp"
#include "input/imp/pointer_planner.hpp"
#include "input/imp/system_injection.hpp"
#include "input/keys/window_process.hpp"
#include "platform/cursor.hpp"
#include "platform/process_query.hpp"

namespace halvern::input {

struct CoordinateSpace {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const CoordinateSpace&, const CoordinateSpace&) = default;
};

// What one cursor poll says (none when the cursor cannot be read).
struct CursorPollResult {
    std::optional<std::uint32_t> unshown;
    std::uint64_t shape = 0;
    std::int32_t x = 0, y = 0;
    std::int32_t screen_width = 0, screen_height = 0;
    bool showing = false;
};

struct ForegroundFacts {
    std::optional<platform::WindowId> window;
    std::uint32_t pid = 0;
    bool same_process = false;
    std::optional<std::string> exe;
    std::optional<bool> elevated;
    std::optional<bool> agent_elevated;
};

class CursorSync final : public PointerPlanner {
public:
    // `held` is the system injection's held input (read, never held with
    // this lock).
    CursorSync(platform::CursorSystem& cursor, platform::ProcessQuery& processes,
               std::shared_ptr<SystemHeldInput> held);

    MoveDecision plan_relative_move(const protocol::input::Rel& rel, bool hid_button_held, InputPath path,
                                    base::Instant now) override;
    MoveDecision place_absolute(double x, double y, InputPath path, base::Instant now) override;
    void note_send_failed(std::string_view why) override;
    void add_wheel_counts(const WheelCounts& counts) override;
    bool coordinate_space_set() override;
    void watch_foreground(base::Instant now) override;
    void reset_on_release(base::Instant now) override;

    void note_order_wait(base::Duration waited, bool timed_out, base::Instant now);
    // Re-reads the pointer settings (at most once a second unless due).
    void refresh_pointer_settings(base::Instant now);
    void set_coordinate_space(std::optional<CoordinateSpace> space, base::Instant now);
    // A new run at the first session's start; the end of the last session
    // closes the window with "session end" first.
    void reset_for_session_start(base::Instant now);
    void reset_for_session_end(base::Instant now);
    [[nodiscard]] std::optional<ForegroundFacts> watch_foreground_forced(base::Instant now);
    // The HID path's held buttons (left 1, right 2, middle 4) and its last
    // button event (mask, down).
    void note_hid_buttons(std::uint8_t mask, std::optional<std::pair<std::uint8_t, bool>> event, base::Instant now);

    // A numbered move queued behind game text (at most 256 wait).
    void enqueue_waiting_move(std::uint32_t number, base::Instant now);
    // The cursor, its shape and the lowest numbered move it does not show yet.
    [[nodiscard]] std::optional<CursorPollResult> poll_cursor_report(base::Instant now);

    // Closes the statistics window with `why` ("second", "release", "session end").
    void flush_sync_window(base::Instant now, std::string_view why);

    [[nodiscard]] std::string mode_text() const;

    // Where a press lands by the sync's own reckoning: what its latest move
    // aims at while one of its moves went out less than `age` ago (rounded,
    // clamped, NaN as 0), else the whole pixel it last placed; none when it
    // knows neither.
    [[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> own_landing(base::Instant now,
                                                                                   base::Duration age) const;
    // The router's held buttons (left 1, right 2, middle 4).
    [[nodiscard]] std::uint8_t hid_buttons() const;
    // The foreground program and the elevations, as last read (re-read when due).
    [[nodiscard]] std::optional<ForegroundFacts> foreground_elevation(base::Instant now);

private:
    struct InFlight {
        bool numbered = false;
        std::uint32_t number = 0;
        base::Instant sent_at;
        double ex = 0, ey = 0;
        bool exact = false;
        std::int32_t cx = 0, cy = 0;
    };
    struct Window {
        std::optional<base::Instant> start;
        std::uint32_t camera = 0, point = 0, exact = 0, hid = 0, sendinput = 0, absolute = 0, already_there = 0,
                      relative = 0, reanchors = 0, external = 0, no_effect = 0, failed = 0, inflight = 0,
                      timed_out = 0, transitions = 0, quiet_transitions = 0, reason_changes = 0,
                      quiet_reason_changes = 0, m_hid = 0, m_sendinput = 0, order_waits = 0, order_timeouts = 0,
                      wheel_sendinput = 0, wheel_hid_game = 0, wheel_hid_stepped = 0, wheel_hid_notches = 0,
                      wheel_carry_resets = 0, unshown_polls = 0, queued_moves = 0, queued_expired = 0;
        std::uint64_t counts = 0;
        double resid_sum = 0, resid_max = 0;
        std::uint32_t resid_n = 0;
        std::int64_t order_wait_max_ms = 0;
        std::pair<double, double> gain_obs{0, 0};
    };
    struct Observation {
        double ex = 0, ey = 0;         // expected displacement of the moves that showed
        double fx = 0, fy = 0;         // still in flight
        double mx = 0, my = 0;         // the cursor's motion
        bool edge = false;
        std::size_t shown = 0;
        std::optional<InFlight> single;
        std::uint32_t timed_out = 0;
        bool had_previous = false;
    };

    void begin(base::Instant now);
    void clear_tracking();
    void choose_mode(std::string_view mode, std::string_view why, InputPath path, base::Instant now,
                     const base::Result<platform::CursorState>& cursor, platform::ScreenSize screen,
                     bool buttons_held, bool target);
    Observation observe_cursor(const platform::CursorState& cursor, platform::ScreenSize screen, base::Instant now);
    std::size_t count_shown_moves(double mx, double my, base::Instant now) const;
    std::pair<std::int32_t, std::int32_t> map_target(double x, double y, platform::ScreenSize screen) const;
    void reanchor(std::string_view why, InputPath path, const platform::CursorState& c, const Observation& o);
    void add_resid(double d);
    std::optional<ForegroundFacts> foreground_locked(base::Instant now, bool force);
    MoveDecision camera(InputPath path, double dx, double dy, std::string_view why, bool count = true);

    platform::CursorSystem& cursor_;
    platform::ProcessQuery& processes_;
    std::shared_ptr<SystemHeldInput> held_;

    mutable std::mutex mutex_;
    GainModel gain_;
    std::optional<std::string> mode_;
    std::string why_;
    bool aim_known_ = false;
    double aim_x_ = 0, aim_y_ = 0;
    bool target_known_ = false;
    double target_x_ = 0, target_y_ = 0;
    double resid_x_ = 0, resid_y_ = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> last_point_;
    std::optional<std::pair<std::int32_t, std::int32_t>> seen_;
    std::deque<InFlight> in_flight_;
    std::optional<CoordinateSpace> space_;
    std::optional<base::Instant> space_line_at_;
    std::uint32_t space_changes_ = 0;
    bool half_target_said_ = false;
    Window window_;
    std::uint8_t hid_buttons_ = 0;
    struct HidButtonEvent {
        std::uint8_t mask;
        bool down;
        base::Instant at;
    };
    std::optional<HidButtonEvent> last_hid_button_;
    struct WaitingMove {
        std::uint32_t number;
        base::Instant since;
    };
    std::deque<WaitingMove> waiting_;
    std::optional<bool> visible_;
    bool cursor_unavailable_ = false;
    // Foreground watch.
    std::optional<base::Instant> foreground_checked_;
    bool foreground_known_ = false;
    std::optional<platform::WindowId> foreground_window_;
    std::optional<ForegroundFacts> foreground_;
};

}  // namespace halvern::input

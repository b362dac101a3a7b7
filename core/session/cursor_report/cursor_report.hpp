#pragma once
// A session's cursor reports: every 33 ms the PC's cursor is polled and the
// viewer is sent a "cp" report whenever what it has to draw changes (the
// position in whole pixels of the picture it sees, whether to draw the
// cursor, and the highest numbered move the position already shows); an
// unchanged report is sent again once a second. Beside the reports, a
// catalogue of the shapes seen, and a summary line every ten seconds.
//
// `CursorReporter` is the task's state, driven tick by tick with the time;
// what it reads and where its reports go are the narrow interfaces below.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/time.hpp"
#include "capture/capturer/game_status.hpp"

namespace halvern::core::cursor_report {

using base::Duration;
using base::Instant;

inline constexpr std::int64_t kEveryMs = 33;
inline constexpr std::int64_t kRefreshMs = 1000;
inline constexpr Duration kEvery = std::chrono::milliseconds(kEveryMs);
inline constexpr Duration kRefresh = std::chrono::milliseconds(kRefreshMs);
inline constexpr Duration kSummaryWindow = std::chrono::seconds(10);
inline constexpr std::size_t kShapeCatalogueCap = 256;
inline constexpr std::uint32_t kDescribedShapesCap = 32;
// Reports leave only while this many of the control queue's slots are free,
// so that cursor traffic never crowds out the session's other messages.
inline constexpr std::size_t kQueueHeadroom = 5;

// What one poll of the injector says about the cursor.
struct CursorPoll {
    // The lowest numbered move handed in whose effect the cursor does not
    // show yet.
    std::optional<std::uint32_t> unshown;
    std::uint64_t shape = 0;  // 0: no shape
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t screen_width = 0;
    std::int32_t screen_height = 0;
    bool showing = false;
};

// The window under the cursor, as a shape description gives it.
struct ShapeWindow {
    std::uint64_t window = 0;
    std::string exe;
    std::string window_class;
    std::string awareness;
    std::uint32_t window_dpi = 0;
    std::uint32_t monitor_dpi = 0;
};

// A new shape's description, its parts already in the texts the log shows
// ("32x32" or "unreadable: …", "4,4", "x -4..+27, y -4..+27", "colour").
struct CursorShapeDescription {
    std::string size;
    std::string hotspot;
    std::string drawn_from_hotspot;
    std::string kind;
    std::optional<ShapeWindow> window;
    std::string window_unknown;  // the reason when `window` is none
};

// The injector's cursor side. Each call may block; the driver runs them in
// the runtime's blocking mode.
class CursorReadout {
public:
    virtual ~CursorReadout() = default;
    [[nodiscard]] virtual bool reads_cursor() = 0;
    // None: the cursor cannot be read now.
    [[nodiscard]] virtual std::optional<CursorPoll> poll_cursor_report() = 0;
    [[nodiscard]] virtual std::optional<CursorShapeDescription> capture_cursor_shape(const CursorPoll& poll) = 0;
};

enum class Offer { Taken, Full, Closed };

// The session's control queue to the peer task, seen from the reports.
class ReportQueue {
public:
    virtual ~ReportQueue() = default;
    [[nodiscard]] virtual std::size_t free_slots() const = 0;
    // Offers a `HostCursorReport` with the report's text; never waits.
    [[nodiscard]] virtual Offer try_send_cursor_report(std::string text) = 0;
};

// The session's numbered-move mark: v from 1 to 2^32 means the latest
// numbered move handed to the injector is v - 1; anything else, none yet.
[[nodiscard]] std::optional<std::uint32_t> applied_move(std::uint64_t mark);

// The visibility class of a report.
enum class CursorClass : std::uint8_t { Visible = 0, HiddenByPc = 1, Outside = 2 };
[[nodiscard]] std::string_view class_text(CursorClass c);

class CursorReporter {
public:
    // `game` may be null: the monitor's space is used then.
    CursorReporter(std::string session, CursorReadout& readout, ReportQueue& queue,
                   const std::atomic<std::uint64_t>& move_mark, const capture::GameStatus* game);

    // The start: false when reports are off for this injector (logged).
    [[nodiscard]] bool start(Instant now);

    enum class Step { Go, Ended };
    // One tick at `now`; `stop` is the session's stop flag as read now.
    Step tick(Instant now, bool stop);

    [[nodiscard]] std::uint64_t made() const { return made_; }

private:
    struct Space {
        std::string text;
        std::int64_t x, y, w, h;
        bool game;
        bool force_hidden;
    };
    struct LastReport {
        std::optional<std::uint32_t> ack;
        std::int64_t x, y, w, h;
        CursorClass cls;
        Instant at;
    };
    struct Window {
        std::uint64_t sent = 0, queue_full = 0, unavailable_polls = 0, acks_behind = 0, waited_polls = 0,
                      wait_gave_up = 0, new_shapes = 0, shapes_undescribed = 0;
    };

    [[nodiscard]] Space space_of(const CursorPoll& poll) const;
    void note_space(const std::string& text, Instant now);
    void catalogue(const CursorPoll& poll, bool game_space);
    void summary(Instant now);

    std::string session_;
    CursorReadout& readout_;
    ReportQueue& queue_;
    const std::atomic<std::uint64_t>& move_mark_;
    const capture::GameStatus* game_;

    std::uint64_t made_ = 0;
    std::optional<LastReport> last_;
    std::optional<Instant> wait_began_;
    bool wait_logged_ = false;
    std::unordered_set<std::uint64_t> shapes_;
    std::uint32_t described_ = 0;
    bool catalogue_full_said_ = false;
    bool undescribed_said_ = false;
    bool paused_ = false;
    std::optional<std::string> logged_space_;
    std::optional<Instant> space_line_at_;
    std::uint32_t space_changes_ = 0;
    Window window_;
    Instant window_began_{};
};

}  // namespace halvern::core::cursor_report

/*
 * Turns a window's frames into cropped, scaled frames for the gate, and keeps a copy of the last
 * frame for a resend after a hold. on_game_frame asks the gate first, then paces, crops to the
 * client area, retains, reads, scales and offers; a frame that drops out after the gate found its
 * generation live is still retained. read_retained later crops that copy by the window's present
 * rectangles and scales it the same way, and read_retained_frame wraps it in the cell lock. Both
 * paths write the pixel buffer, the crop note and the retainer's readers rely on its record, so
 * they must not run at once.
 */
#include "capture/game/frame_handler.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/log/log.hpp"
#include "capture/game/finder.hpp"
#include "capture/game/log_target.hpp"
#include "capture/pace/pace.hpp"

namespace halvern::capture {
namespace {

constexpr std::string_view kRetainTarget = "halvern_capture::retain";
constexpr std::uint32_t kFloatFormat = 10;
constexpr std::uint32_t kBgraFormat = 87;
// Limits for the read-back's poll loop. The cell stays locked while it polls, so this budget is
// also about how long the window's next frame can be kept waiting by a busy GPU; at 3 ms a sleep
// it allows some 67 polls.
constexpr auto kGpuBudget = std::chrono::milliseconds(200);
constexpr auto kGpuPoll = std::chrono::milliseconds(3);

// Used for the byte counts in the log and the status, not for reading pixels: an 800x600 picture
// counts 3,840,000 bytes in the float format and 1,920,000 in another.
std::uint64_t bytes_a_pixel(std::uint32_t format) { return format == kFloatFormat ? 8 : 4; }

std::string size_text(std::uint32_t w, std::uint32_t h) { return fmt::format("{}x{}", w, h); }
std::string region_text(const FrameRegion& r) { return to_text(r); }

}  // namespace

// start_ is the zero point of the capture times of both live and retained frames, which keeps the
// two on one timeline. The clock is held by reference, so it must outlive the handler.
GameFrameHandler::GameFrameHandler(std::shared_ptr<FrameGate> gate, ControlsHandle controls,
                                   std::shared_ptr<GameStatus> status, WindowHandle window, std::uint64_t generation,
                                   std::unique_ptr<FrameScaler> scaler, const base::Clock& clock,
                                   std::function<void(base::Duration)> sleep)
    : gate_(std::move(gate)), controls_(std::move(controls)), status_(std::move(status)), window_(window),
      generation_(generation), scaler_(std::move(scaler)), clock_(clock), sleep_(std::move(sleep)),
      start_(clock.now()) {
    if (!sleep_) sleep_ = [](base::Duration d) { std::this_thread::sleep_for(d); };
    retainer_.on = gate_->target_source == nullptr;
    HLOG_DEBUG(kGameTarget, "game window capture thread started", {"hwnd", hwnd_text(window_)},
               {"generation", generation_}, {"retains", retainer_.on});
    if (retainer_.on) {
        // Xlib is made thread-safe for the whole process (XInitThreads), so
        // the kept copy may be read back off this thread under the cell lock.
        HLOG_DEBUG(kRetainTarget,
                   "game window capture: D3D11 multithread protection on (the retained last frame may be read back "
                   "off the capture's thread)",
                   {"hwnd", hwnd_text(window_)}, {"interface", "XInitThreads (the display connection)"},
                   {"was_on", true}, {"now_on", true});
    }
}

// Copies the picture, or the given region of it, through the source and records what was copied;
// true only when both are done. The record and the source's copy must describe the same frame, so
// a failure past the first check goes through report_retain_failure, which clears the record.
bool GameFrameHandler::retain_frame(platform::WindowSource& source, std::uint32_t pw, std::uint32_t ph,
                                    FrameRegion region, base::Instant arrival, bool held) {
    if (!retainer_.on) return false;
    // An empty region means the whole picture, and so does one that reaches outside it: {} in an
    // 800x600 frame becomes 800x600+0+0. The sums are 64-bit so that a large x plus a width cannot
    // wrap round and pass.
    if (region.width == 0 || region.height == 0 || std::uint64_t{region.x} + region.width > pw ||
        std::uint64_t{region.y} + region.height > ph) {
        region = {0, 0, pw, ph};
    }
    // Also reached when the caller could not read the picture's size and passed 0x0: the earlier
    // copy's record is then dropped rather than kept as if it were the last frame.
    if (pw == 0 || ph == 0) {
        report_retain_failure(fmt::format("the frame is empty ({}x{})", pw, ph));
        return false;
    }
    const platform::PictureFormat format = source.picture_format();
    if (format.samples != 1) {
        report_retain_failure(fmt::format("the frame is multisampled ({} samples)", format.samples));
        return false;
    }
    // Worked out before the record is replaced below. It decides only whether the log line is
    // written; after a failure the record is empty, so the next success counts as new.
    bool new_size = !retainer_.retained || retainer_.retained->width != pw || retainer_.retained->height != ph ||
                    retainer_.retained->format != format;
    if (auto r = source.retain(region.x, region.y, region.width, region.height); !r) {
        report_retain_failure(r.error().display());
        return false;
    }
    if (new_size) {
        HLOG_DEBUG(kRetainTarget,
                   "game window capture: the texture the last frame is retained in is made, the frame's size (each "
                   "frame is copied into it on the GPU: a sent frame's client area, any other frame whole)",
                   {"hwnd", hwnd_text(window_)}, {"size", size_text(pw, ph)}, {"region", region_text(region)},
                   {"whole", region == FrameRegion{0, 0, pw, ph}}, {"format", format.format},
                   {"from", retainer_.retained ? fmt::format("{} of {}", region_text(retainer_.retained->region),
                                                             size_text(retainer_.retained->width,
                                                                       retainer_.retained->height))
                                               : std::string("-")},
                   {"vram_bytes", std::uint64_t{pw} * ph * bytes_a_pixel(format.format)});
    }
    // Set only after the copy succeeded. The region is kept because read_retained may take pixels
    // only from inside it, and the arrival because the frame's age is counted from it.
    retainer_.retained = FrameRetainer::Retained{arrival, pw, ph, region, held, format};
    // Ends the run of failures, so that a later failure warns again.
    if (retainer_.failure) {
        HLOG_DEBUG(kRetainTarget, "game window capture: the last frame is retained again", {"hwnd", hwnd_text(window_)},
                   {"after", *retainer_.failure});
        retainer_.failure.reset();
    }
    status_->frames_retained.fetch_add(1);
    // Counts the region copied, not the picture: a 300x200 region at 4 bytes a pixel adds 240,000.
    status_->bytes_retained.fetch_add(std::uint64_t{region.width} * region.height * bytes_a_pixel(format.format));
    return true;
}

// Clears the record, so read_retained cannot hand out a picture older than the frame that failed.
// A run of failures warns once, on its first, while the stored text follows the latest one;
// read_retained quotes it.
void GameFrameHandler::report_retain_failure(std::string text) {
    retainer_.retained.reset();
    if (!retainer_.failure) {
        HLOG_WARN(kRetainTarget,
                  fmt::format("game window capture: the last frame cannot be retained: {}; a still window after a "
                              "background hold has no picture to resume on until this recovers",
                              text),
                  {"hwnd", hwnd_text(window_)});
    }
    retainer_.failure = std::move(text);
}

// The first drop of a run is logged at debug level with its reason, the later ones at trace: three
// drops in a row give one debug line, two trace lines and a count of 3. on_game_frame ends the run
// at the next frame that crops.
void GameFrameHandler::drop_uncropped_frame(const std::string& reason) {
    if (!drops_) {
        HLOG_DEBUG(kGameTarget, log::format("game frames are dropped rather than sent uncropped: {}", reason),
                   {"hwnd", hwnd_text(window_)});
        drops_ = DropEpisode{reason, 1};
        return;
    }
    ++drops_->dropped;
    HLOG_TRACE(kGameTarget, "game frame dropped", {"why", reason});
}

void GameFrameHandler::log_crop_change(const GameCrop& crop, std::uint32_t fw, std::uint32_t fh,
                                       const WindowGeometry& g) {
    // The DPI values and the awareness are compared along with the crop, so a change of either is
    // logged even when the crop comes out the same. Frames that repeat the last state return here
    // without building the long line.
    LastCrop now{crop.x, crop.y, crop.width, crop.height, fw, fh, g.window_dpi, g.monitor_dpi, g.awareness,
                 crop_text(crop)};
    if (last_crop_ == now) return;
    // Picks one of the window's own rectangles, or gives "-" when they were not read.
    auto own = [&](auto pick) { return g.own ? rect_text(pick(*g.own)) : std::string("-"); };
    HLOG_DEBUG(kGameTarget, "game frames cropped to the client area", {"hwnd", hwnd_text(window_)},
               {"frame", size_text(fw, fh)}, {"bounds", rect_text(g.bounds)}, {"client", rect_text(g.client)},
               {"dpi", dpi_text(g)},
               {"scale", crop.basis == CropBasis::reported ? std::string("1") : fmt::format("{:.4f}", crop.ratio.value_or(1))},
               {"window", own([](const OwnRects& o) { return o.window; })},
               {"own_window", own([](const OwnRects& o) { return o.own_window; })},
               {"own_client", own([](const OwnRects& o) { return o.own_client; })},
               {"reported", fmt::format("[{},{},{},{}]", crop.reported[0], crop.reported[1], crop.reported[2],
                                        crop.reported[3])},
               {"exact", crop.exact ? real_rect_text(*crop.exact) : std::string("-")},
               {"edges", crop.edges ? real_rect_text(*crop.edges) : std::string("-")}, {"crop", crop_text(crop)},
               {"inset", inset_text(crop)}, {"on_screen", rect_text(crop.on_screen)},
               {"from", last_crop_ ? last_crop_->text : std::string("-")}, {"why", crop.why});
    last_crop_ = now;
}

// Dropped, held and refused frames all give go_on; stop is for a consumer that has gone, and an
// error comes only from reading or scaling the pixels. The arrival is taken before any work, so
// pacing and the retained frame's age do not include processing time.
base::Result<GameFrameHandler::Turn> GameFrameHandler::on_game_frame(platform::WindowSource& source) {
    const base::Instant arrival = clock_.now();
    auto size = source.picture_size();
    // A size that cannot be read becomes 0x0, which retain_frame turns into a recorded failure;
    // the size itself is tested again before cropping.
    std::uint32_t pw = size ? size->first : 0, ph = size ? size->second : 0;
    // Asked before pacing and cropping, so that a held or outdated frame costs no geometry or
    // pixel read and does not move next_due_.
    switch (gate_->note_arrival(generation_, arrival)) {
        case FrameGate::Arrival::held: {
            // Kept whole, since no crop has been worked out here: any client area found within
            // this picture later lies inside the region.
            bool kept = retain_frame(source, pw, ph, {}, arrival, true);
            status_->held_frames.fetch_add(1);
            if (kept) status_->held_frames_retained.fetch_add(1);
            HLOG_TRACE(kGameTarget, "game frame dropped: background hold", {"retained", kept});
            return Turn::go_on;
        }
        // Not retained either, unlike the other frames that are not sent.
        case FrameGate::Arrival::not_live:
            HLOG_TRACE(kGameTarget, "game frame of a capture no longer live; dropped");
            return Turn::go_on;
        case FrameGate::Arrival::live: break;
    }
    PipelineControls& controls = *controls_;
    controls.frames_delivered.fetch_add(1);
    // The interval is worked out from the rung's present rate at each frame, so a new rate applies
    // from the next frame on.
    auto paced = pace_frame(arrival, next_due_, pacing_interval(controls.rung_frame_rate.load()));
    if (!paced.keep) {
        controls.frames_skipped_by_pacing.fetch_add(1);
        // The skipped frame may be the last one the window draws before it goes still, so it
        // replaces the older copy all the same.
        retain_frame(source, pw, ph, {}, arrival, false);
        return Turn::go_on;
    }
    // Moved on only for a frame that pacing keeps; a skipped one leaves the due time as it was.
    next_due_ = paced.next_due;
    auto rects = source.rects();
    // Without both the picture's size and the rectangles there is no client area to cut out. The
    // message takes the size's error first, because the rectangles' error exists only if that read
    // failed too.
    if (!rects || !size) {
        retain_frame(source, pw, ph, {}, arrival, false);
        drop_uncropped_frame(fmt::format("the window's rectangles could not be read: {}",
                                         !size ? size.error().display() : rects.error().display()));
        return Turn::go_on;
    }
    WindowGeometry g = to_geometry(*rects);
    report_own_rects(own_rects_note_, "game window capture", window_, g.own_failure);
    auto cropped = compute_game_crop(pw, ph, g);
    // Typically a window caught while being resized. The frame is kept whole, since the rectangles
    // read for a later resend may fit it.
    if (auto* e = std::get_if<CropError>(&cropped)) {
        retain_frame(source, pw, ph, {}, arrival, false);
        drop_uncropped_frame(fmt::format("{} (frame {}x{}, bounds {}, client {}, dpi {})", crop_error_text(*e), pw, ph,
                                         rect_text(g.bounds), rect_text(g.client), dpi_text(g)));
        return Turn::go_on;
    }
    const GameCrop& crop = std::get<GameCrop>(cropped);
    if (drops_) {
        HLOG_DEBUG(kGameTarget, "game frames crop again", {"dropped", drops_->dropped}, {"first_reason", drops_->first_reason});
        drops_.reset();
    }
    log_crop_change(crop, pw, ph, g);
    // Comes before the read and the offer, so a frame the gate refuses because a hold has just
    // begun is still there to resume on. Only the client area is copied, and a failure to retain
    // does not stop the frame from being sent.
    retain_frame(source, pw, ph, {crop.x, crop.y, crop.width, crop.height}, arrival, false);
    // pixels_ receives the unscaled crop and is reused from frame to frame; read_retained fills
    // the same buffer, which the cell lock makes possible.
    if (auto r = source.read(crop.x, crop.y, crop.width, crop.height, pixels_); !r) {
        return base::fail(fmt::format("crop the game frame: {}", r.error().display()));
    }
    controls.note_source_size(crop.width, crop.height);
    std::uint32_t bound = controls.scale_bound();
    std::vector<std::uint8_t> scaled;
    auto to = scaler_->scale_to_fit(pixels_, crop.width, crop.height, bound, scaled);
    if (!to) return base::fail(fmt::format("scale the game frame: {}", to.error().display()));
    // Logged on a change of size only, not at each frame.
    if (last_scaled_ != *to) {
        HLOG_DEBUG(kGameTarget, "game frames scale to a new size",
                   {"from", last_scaled_ ? size_text(last_scaled_->width, last_scaled_->height) : std::string("none")},
                   {"to", size_text(to->width, to->height)}, {"source", size_text(crop.width, crop.height)},
                   {"max_h", bound});
        last_scaled_ = *to;
    }
    CapturedFrame frame{std::move(scaled), capture_ms_since(start_, clock_.now()), to->width, to->height};
    // The gate decides again here, because a hold or a new capture may have begun since
    // note_arrival.
    switch (gate_->offer_frame(generation_, std::move(frame))) {
        case GateOutcome::delivered:
            // The sample, the sent count and the published geometry follow delivery, so a refused
            // frame changes none of them. pixels_ still holds the unscaled crop that the sample
            // needs.
            gate_->store_native_sample(generation_, pixels_, crop.width, crop.height, arrival);
            ++frames_sent_;
            status_->publish_game_geometry(crop.on_screen, window_, crop.width, crop.height);
            HLOG_TRACE(kGameTarget, "game frame", {"w", to->width}, {"h", to->height});
            return Turn::go_on;
        case GateOutcome::refused:
            HLOG_TRACE(kGameTarget,
                       "game frame refused: the capture was stopped or replaced, or the hold began, meanwhile "
                       "(retained all the same)");
            return Turn::go_on;
        case GateOutcome::consumer_gone:
            HLOG_DEBUG(kGameTarget, "game frame consumer gone; stopping the window capture");
            return Turn::stop;
    }
    return Turn::go_on;
}

// Logs only: the retained record and the counters stay as they are.
void GameFrameHandler::on_capture_item_closed() {
    HLOG_DEBUG(kGameTarget, "the game window's capture item closed (the window went away)", {"hwnd", hwnd_text(window_)},
               {"generation", generation_}, {"frames", frames_sent_});
}

// The crop is worked out afresh from the window's present rectangles against the kept picture's
// size, then checked against what was copied. The source, format and region checks come before the
// first poll, so an unusable copy costs no GPU wait.
RetainedFrameOutcome GameFrameHandler::read_retained(platform::WindowSource& source, base::Instant reference) {
    if (!retainer_.on) return RetainUnusable{"this capture retains no frame (a bounded consumer's)"};
    if (!retainer_.retained) {
        // The record is cleared only together with setting a failure, so no record and no failure
        // means that nothing has been retained so far.
        if (!retainer_.failure) return NothingRetained{};
        return RetainUnusable{fmt::format("nothing retained: {}", *retainer_.failure)};
    }
    const auto kept = *retainer_.retained;
    auto rects = source.rects();
    if (!rects) return RetainFailed{fmt::format("the window's rectangles could not be read: {}", rects.error().display())};
    WindowGeometry g = to_geometry(*rects);
    report_own_rects(own_rects_note_, "game window capture (retained frame)", window_, g.own_failure);
    // A window resized since then is caught here: a kept 800x600 picture against bounds of
    // 1000x600 gives scales of 0.8 and 1, a mismatch.
    auto cropped = compute_game_crop(kept.width, kept.height, g);
    if (auto* e = std::get_if<CropError>(&cropped)) {
        return RetainFailed{fmt::format("{} (retained frame {}x{}, bounds {}, client {}, dpi {})", crop_error_text(*e),
                                        kept.width, kept.height, rect_text(g.bounds), rect_text(g.client), dpi_text(g))};
    }
    const GameCrop& crop = std::get<GameCrop>(cropped);
    log_crop_change(crop, kept.width, kept.height, g);
    const FrameRegion& r = kept.region;
    // Needed because the caller is the game capture thread, not the thread the frames arrive on.
    if (!source.shared_reads()) {
        return RetainUnusable{fmt::format(
            "read back {}: the device's multithread protection is off: no read-back off the capture's thread",
            crop_text(crop))};
    }
    if (kept.format.format != kBgraFormat) {
        return RetainUnusable{
            fmt::format("read back {}: the retained frame is not BGRA (format {})", crop_text(crop), kept.format.format)};
    }
    // Pixels outside the region were not copied from this frame. With 800x600+0+30 retained, a
    // crop of 800x600+0+31 ends at row 631, past 630, and is turned down. A frame kept whole
    // passes for any crop that compute_game_crop returns for it.
    if (crop.width == 0 || crop.height == 0 || crop.x < r.x || crop.y < r.y ||
        std::uint64_t{crop.x} + crop.width > std::uint64_t{r.x} + r.width ||
        std::uint64_t{crop.y} + crop.height > std::uint64_t{r.y} + r.height) {
        return RetainUnusable{fmt::format(
            "read back {}: the crop {} is not inside the retained region {} of the {}x{} frame (the window's client "
            "area moved within a frame of the same size since its last frame was cropped, and no frame came whole "
            "after)",
            crop_text(crop), crop_text(crop), region_text(r), kept.width, kept.height)};
    }
    const base::Instant gpu_start = clock_.now();
    std::uint32_t busy_polls = 0;
    for (;;) {
        auto read = source.read_retained(crop.x, crop.y, crop.width, crop.height, pixels_);
        if (!read) return RetainFailed{fmt::format("read back {}: {}", crop_text(crop), read.error().display())};
        if (*read == platform::ReadPoll::done) break;
        ++busy_polls;
        auto elapsed = clock_.now() - gpu_start;
        // Tested after a poll, so at least one poll is made and a copy that has finished is taken
        // even when the budget has just run out.
        if (elapsed >= kGpuBudget) {
            return RetainFailed{fmt::format("read back {}: the GPU is busy: the read-back's copy is not done after {} ms "
                                            "({} polls)",
                                            crop_text(crop), base::to_ms(elapsed), busy_polls)};
        }
        sleep_(kGpuPoll);
    }
    HLOG_DEBUG(kGameTarget, "game window capture: the retained frame read back from the GPU", {"hwnd", hwnd_text(window_)},
               {"crop", crop_text(crop)}, {"retained_region", region_text(r)}, {"frame", size_text(kept.width, kept.height)},
               {"gpu_wait_us", std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - gpu_start).count()},
               {"busy_polls", busy_polls}, {"bytes", pixels_.size()});
    controls_->note_source_size(crop.width, crop.height);
    std::vector<std::uint8_t> scaled;
    auto to = scaler_->scale_to_fit(pixels_, crop.width, crop.height, controls_->scale_bound(), scaled);
    if (!to) return RetainFailed{fmt::format("scale the retained frame: {}", to.error().display())};
    RetainedFrame out;
    // Stamped with the present time, not the arrival; how old the picture is goes into age
    // instead.
    out.frame = CapturedFrame{std::move(scaled), capture_ms_since(start_, clock_.now()), to->width, to->height};
    // Zero when the frame arrived at or after the reference: an arrival 60 ms before it gives 60
    // ms, one 10 ms after it gives 0 and not a negative age.
    out.age = reference > kept.arrival ? reference - kept.arrival : base::Duration::zero();
    out.on_screen = crop.on_screen;
    out.window = window_;
    out.width = crop.width;
    out.height = crop.height;
    out.held = kept.held;
    return out;
}

// Turns a lock that stays taken and a stopped capture into outcomes, so the caller has one type to
// look at.
RetainedFrameOutcome read_retained_frame(HandlerCell& cell, WindowHandle window, base::Instant reference,
                                         const base::Clock& clock) {
    const base::Instant began = clock.now();
    // Deferred because locking in the constructor would wait without a limit.
    std::unique_lock lock(cell.mutex, std::defer_lock);
    if (!lock.try_lock_for(kHandlerWait)) {
        // The 500 here and in the returned text repeat kHandlerWait and have to change with it.
        HLOG_DEBUG(kGameTarget, "game window capture: the frame handler stayed busy; the retained frame is not made",
                   {"hwnd", hwnd_text(window)}, {"waited_ms", 500});
        return RetainFailed{"the frame handler stayed busy past 500 ms"};
    }
    auto waited_us = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - began).count();
    // Looked at under the lock, since either may be empty once the capture has ended.
    if (!cell.handler || !cell.source) return RetainUnusable{"the capture is stopped"};
    RetainedFrameOutcome out = cell.handler->read_retained(*cell.source, reference);
    // Released before logging, so that the log call does not hold up the window's next frame.
    lock.unlock();
    std::string_view made = std::holds_alternative<RetainedFrame>(out)     ? "frame"
                            : std::holds_alternative<NothingRetained>(out) ? "nothing retained"
                            : std::holds_alternative<RetainFailed>(out)    ? "failed"
                                                                           : "unusable";
    HLOG_DEBUG(kGameTarget, "game window capture: the retained frame made on the game capture's thread",
               {"hwnd", hwnd_text(window)}, {"handler_wait_us", waited_us}, {"made", made});
    return out;
}

}  // namespace halvern::capture

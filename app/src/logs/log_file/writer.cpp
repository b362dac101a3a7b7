/*
 * Drains the queue batch by batch on one thread, gathers lines per file in memory and writes them
 * out together. Lines pass from `take_line` to `hold_line_for`, which picks a session's file or
 * the system log; `write_held` then empties those holds at the end of a batch and before an item
 * is handled. Opening and closing a session and the retention sweep rely on that order, since they
 * count, replace or drop table entries. The state is one `LogWriter` passed by reference and used
 * without a lock; only its counters shared with other threads are atomic.
 */
#include "app/src/logs/log_file/writer.hpp"

#include <fmt/format.h>

#include "app/src/logs/log_file/own_lines.hpp"
#include "base/overload.hpp"
#include "base/saturating.hpp"
#include "platform/folder_security.hpp"
#include "platform/instance_gate.hpp"

namespace halvern::app::log_file {

namespace {

constexpr std::string_view kLastLineLost = " (and its last line, which says so, could not be written to it)";

// `entry.file` is dereferenced unchecked: `hold_line_for` adds to `held` only when the entry has a
// file, so a non-empty hold implies one. The line count grows here, by what `write_pending`
// reports, and not when a line is held.
void write_held_session(SessionFile& entry) {
    if (entry.held.empty()) return;
    entry.lines += write_pending(*entry.file, entry.held, entry.counters->writer).lines;
}

// Number 0 and a number not in the table both end in the system log, so a line that comes after
// its session closed is still kept there.
void hold_line_for(LogWriter& w, std::string_view bytes, std::uint64_t number) {
    auto it = number == 0 ? w.sessions.end() : w.sessions.find(number);
    if (it == w.sessions.end()) {
        hold_system_log(w.system, bytes);
        return;
    }
    SessionFile& entry = it->second;
    if (!entry.file) {
        // Counted at once, because nothing passes through `held` for an entry without a file and
        // `write_held_session` would never count it.
        ++entry.lines;
        hold_system_log(w.system, bytes);
        return;
    }
    entry.held.add(bytes);
    // A full hold is written in the middle of a batch, which bounds what one session gathers
    // during a long burst.
    if (entry.held.full()) write_held_session(entry);
}

// Three steps must succeed in turn: create the folder, take ownership of it, open the file. The
// first that fails leaves its text in `error` and `file` null. The session enters the table either
// way, so its later lines are still counted and its close still finds an entry.
void open_session(LogWriter& w, OpenSession& open) {
    const auto folder = w.system.logs_dir / kSessionsFolder;
    platform::FileSystem& files = *w.system.files;
    std::unique_ptr<platform::WritableFile> file;
    std::string error;
    if (auto made = files.create_directories(folder); !made) {
        error = made.error().display();
    } else if (auto own = platform::own_folder(folder, false); !own) {
        error = own.error();
    } else {
        if (auto opened = open_log_for_append(files, folder / open.file_name, *w.system.clock); !opened) {
            error = opened.error().display();
        } else {
            file = std::move(opened->file);
        }
    }
    const base::Clock& clock = *w.system.clock;
    if (file) {
        if (auto written = file->write(open.first_line); !written) {
            // A failed first line is only counted; the file stays open and in use, and the counter
            // shows up as `write_failed` when the session closes.
            note_write_failure(open.counters->writer, written.error().display());
        }
        rotate_system_log(w.system, format_log_file_line(log::Level::Info,
                                                         fmt::format("session log opened: {}\\{} {}", kSessionsFolder,
                                                                     open.file_name, open.detail),
                                                         clock));
    } else {
        // With no file to carry it, the session's first line goes to the system log, ahead of the
        // warning that says why.
        rotate_system_log(w.system, open.first_line);
        rotate_system_log(w.system,
                          format_log_file_line(log::Level::Warn,
                                               fmt::format("session log: {}\\{} not opened ({}); the session's lines "
                                                           "follow in the system log {}",
                                                           kSessionsFolder, open.file_name, error, open.detail),
                                               clock));
    }
    // A file already under this number is closed without a last line.
    w.sessions.insert_or_assign(open.number, SessionFile{std::move(file), std::move(open.file_name),
                                                         std::move(open.counters), 0, {}});
}

// Expects the session's held lines to be written already, as `handle_log_work` does first: the
// entry is dropped here, and lines still held would go with it and be missing from `lines=`.
void close_session(LogWriter& w, CloseSession& close) {
    const base::Clock& clock = *w.system.clock;
    auto it = w.sessions.find(close.number);
    if (it == w.sessions.end()) {
        rotate_system_log(w.system,
                          format_log_file_line(log::Level::Warn,
                                               fmt::format("log file: asked to close session file #{} that is not "
                                                           "open; nothing to close",
                                                           close.number),
                                               clock));
    } else {
        // Taken out of the table before the sweep below, which exempts the names it finds there.
        // `entry` ends with this branch, so the file is closed by the time the sweep runs.
        SessionFile entry = std::move(it->second);
        w.sessions.erase(it);
        if (close.summary) {
            const auto& s = *close.summary;
            const std::uint64_t queue_full = entry.counters->lost.load(std::memory_order_relaxed);
            const std::uint64_t write_failed = entry.counters->writer.failed.load(std::memory_order_relaxed);
            // Lines refused by the queue and lines that failed to write add up: 3 and 2 give
            // `lost=5` and raise both closing lines to Warn. The sum stops at the maximum instead
            // of wrapping to a small number.
            const std::uint64_t lost = base::saturating_add(queue_full, write_failed);
            const log::Level level = lost == 0 ? log::Level::Info : log::Level::Warn;
            const auto open_s = std::chrono::duration_cast<std::chrono::seconds>(s.open_for).count();
            std::string summary = fmt::format(
                "session={} why={} end_reason={} lines={} lost={} queue_full={} write_failed={} open_s={}",
                s.session_id, close.why, s.end_reason.value_or("-"), entry.lines, lost, queue_full, write_failed,
                open_s < 0 ? 0 : open_s);
            std::string closing = format_log_file_line(level, fmt::format("session log closed {}", summary), clock);
            std::string_view first_suffix;
            std::string second_suffix;
            if (entry.file) {
                // The counts in `summary` were read before this write, so a failure here is not in
                // them; the suffix on the system log's line reports it instead.
                if (auto written = entry.file->write(closing); !written) {
                    note_write_failure(entry.counters->writer, written.error().display());
                    first_suffix = kLastLineLost;
                }
                second_suffix = fmt::format(" (out of the retention sweeps for {} s: a report may read it)",
                                            kHoldBackSeconds);
            } else {
                rotate_system_log(w.system, closing);
            }
            rotate_system_log(w.system,
                              format_log_file_line(level,
                                                   fmt::format("session log closed: {}\\{} {}{}{}", kSessionsFolder,
                                                               entry.name, summary, first_suffix, second_suffix),
                                                   clock));
        }
        // The entry's file closes as it goes.
    }
    sweep_log_retention(w, "a session file closed");
}

}  // namespace

// Subtracts exactly what `take_line` gathered and zeroes it, so calling it again at once changes
// nothing.
void settle_gauge(LogWriter& w) {
    if (w.taken_lines == 0 && w.taken_bytes == 0) return;
    w.gauge->lines.fetch_sub(w.taken_lines, std::memory_order_relaxed);
    w.gauge->bytes.fetch_sub(w.taken_bytes, std::memory_order_relaxed);
    w.taken_lines = 0;
    w.taken_bytes = 0;
}

void take_line(LogWriter& w, const QueuedLine& line) {
    // The router counts each file a line goes to, and its bytes once.
    constexpr std::uint64_t kSettleEvery = 256;
    // A line for three files adds 3 here but its bytes once. The total can therefore step over the
    // threshold, say from 255 to 258, which is why the test below is `>=`.
    w.taken_lines += line.file_count();
    w.taken_bytes += line.counted_bytes();
    if (w.taken_lines >= kSettleEvery) settle_gauge(w);
    std::string_view bytes = line.text;
    if (!line.formatted) {
        // One buffer serves all lines, so `bytes` may view it only until the next unformatted line
        // is taken.
        w.line.clear();
        log::append_line_head(w.line, w.stamp, line.wall_unix_ms, line.level, line.target);
        line.append_body(w.line);
        w.line += '\n';
        bytes = w.line;
    }
    for (std::size_t i = 0; i < line.file_count(); ++i) hold_line_for(w, bytes, line.file(i));
}

void write_held(LogWriter& w) {
    settle_gauge(w);
    write_held_system_log(w.system);
    for (auto& [number, entry] : w.sessions) write_held_session(entry);
}

void sweep_log_retention(LogWriter& w, std::string_view trigger) {
    if (platform::writes_held()) {
        // Only the wish is kept, not the trigger: several sweeps asked meanwhile become one, run
        // by `handle_log_work` with the first item it gets after the hold ends.
        w.sweep_waits = true;
        return;
    }
    SweepInputs in;
    in.files = w.system.files;
    in.logs_dir = w.system.logs_dir;
    for (const auto& [number, entry] : w.sessions) {
        // An entry whose open failed has no file of its own to protect, so its name is not
        // exempted.
        if (entry.file) in.exempt.insert(entry.name);
    }
    in.limits = w.limits;
    const base::Clock& clock = *w.system.clock;
    in.now_unix_ms = clock.wall_unix_ms();
    // Rounds down to whole seconds before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1, where
    // plain division would give 0.
    if (auto local = local_civil_time(in.now_unix_ms >= 0 ? in.now_unix_ms / 1000 : (in.now_unix_ms - 999) / 1000)) {
        in.local_now = *local;
    }
    for (const auto& line : sweep_report_lines(run_retention_sweep(in), trigger, clock)) {
        rotate_system_log(w.system, line);
    }
}

bool handle_log_work(LogWriter& w, LogWork item, std::optional<base::rt::OneshotSender<bool>>& stop_ack) {
    // Whatever an item does to the files, it finds every line before it
    // written.
    write_held(w);
    if (w.sweep_waits && !platform::writes_held()) {
        // Cleared before the call, because the sweep sets it again if writes turn out to be held
        // once more.
        w.sweep_waits = false;
        sweep_log_retention(w, "held until this launch was the instance");
    }
    return std::visit(base::Overload{
                          [&](Line& line) {
                              // A `Line` item does not pass through `take_line`, so it comes off
                              // the gauge here directly, one for each copy and its bytes once.
                              w.gauge->lines.fetch_sub(line.copies(), std::memory_order_relaxed);
                              w.gauge->bytes.fetch_sub(line.bytes.size(), std::memory_order_relaxed);
                              hold_line_for(w, line.bytes, line.number);
                              for (std::uint64_t number : line.more) hold_line_for(w, line.bytes, number);
                              write_held(w);
                              return true;
                          },
                          [&](OpenSession& open) {
                              open_session(w, open);
                              return true;
                          },
                          [&](CloseSession& close) {
                              close_session(w, close);
                              return true;
                          },
                          [&](Sweep&) {
                              sweep_log_retention(w, "scheduled");
                              return true;
                          },
                          [&](Flush& flush) {
                              (void)flush.ack.send(true);
                              return true;
                          },
                          [&](Stop& stop) {
                              // Kept rather than answered: `log_files_step` sends it after the
                              // files are closed. The false returned ends the batch, and entries
                              // queued behind the stop are dropped.
                              stop_ack.emplace(std::move(stop.ack));
                              return false;
                          },
                      },
                      item);
}

void log_files_step(LogWriter writer, WorkReceiver rx) {
    std::optional<base::rt::OneshotSender<bool>> stop_ack;
    WorkBatch batch;
    bool going = true;
    // Spares for the senders are made every so many lines of a batch.
    constexpr std::size_t kTopUpEvery = 128;
    // Runs on across batches: after a batch of 100 lines, the next tops up at its 28th.
    std::size_t lines = 0;
    while (going && rx.take(batch)) {
        rx.top_up_spares();
        going = batch.for_each(
            [&](const QueuedLine& line) {
                take_line(writer, line);
                if (++lines % kTopUpEvery == 0) rx.top_up_spares();
                return true;
            },
            [&](LogWork& item) { return handle_log_work(writer, std::move(item), stop_ack); });
        // Nothing is held while the writer waits for more.
        write_held(writer);
        // Also needed before the next `take`, which requires an empty batch. The lines' views end
        // here.
        batch.clear();
    }
    // Shutdown: every file closes as it is, with no further line.
    writer.sessions.clear();
    // Files are released before the acknowledgement, so whoever waits for it finds them closed.
    // When the loop ended because the senders were gone, there is no acknowledgement to send.
    writer.system.file.reset();
    if (stop_ack) (void)stop_ack->send(true);
    stop_ack.reset();
    rx.close();
}

}  // namespace halvern::app::log_file

#include "app/src/updater/apply/watchdog_start.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "app/src/updater/fetch/text_cut.hpp"
#include "app/src/updater/launch/command_line.hpp"
#include "app/src/updater/state/log_target.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace halvern::app::updater {

namespace {

// The reader's answer, handed over once; a late one goes nowhere.
struct FirstLine {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::expected<std::string, std::string>> line;
};

// Up to and with the first line feed, or to the end of the output, within
// 8 KiB; then the pipe is closed, so later writes of the watchdog fail.
std::expected<std::string, std::string> read_first_line(platform::ChildOutput output) {
    std::string line;
    char buf[kReadyLineMax];
    std::optional<std::string> error;
    while (line.size() < kReadyLineMax) {
        auto n = output.read_some(std::span<char>(buf, kReadyLineMax - line.size()));
        if (!n) {
            error = n.error();
            break;
        }
        if (*n == 0) break;
        line.append(buf, *n);
        if (auto lf = line.find('\n'); lf != std::string::npos) {
            line.resize(lf + 1);
            break;
        }
    }
    output.close();
    if (error) return std::unexpected(*error);
    if (!base::is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

// How long a watchdog whose output has ended is given to exit: its end
// closes the pipe a moment before its exit can be read.
constexpr std::chrono::seconds kExitAfterOutputEnd{5};

std::string state_after_no_ready(const platform::WatchedProcess& process, bool output_ended) {
    if (output_ended) (void)platform::wait_for_process(process, kExitAfterOutputEnd);
    auto exit = platform::child_exit(process);
    if (!exit) return fmt::format("state unknown: {}", exit.error());
    if (!*exit) {
        (void)platform::end_process(process);
        (void)platform::child_exit(process);  // reaped, so no zombie stays behind
        return "ended by us";
    }
    // A watchdog ended by a signal shows 128 + the signal, as a shell does.
    return fmt::format("exited with exit code: {}", (*exit)->code);
}

}  // namespace

std::expected<std::uint32_t, std::string> start_watchdog(const std::filesystem::path& program,
                                                         const WatchdogArgs& args, const std::filesystem::path& folder,
                                                         std::chrono::milliseconds ready_wait) {
    const std::vector<std::string> words = watchdog_command_line(args);
    std::string shown;
    for (const auto& w : words) shown += (shown.empty() ? "" : " ") + w;
    HLOG_INFO(kApplyTarget, "update: starting the watchdog", {"watchdog", program.string()}, {"args", shown});
    // A started watchdog always has its output pipe: the pipe is made before
    // the spawn and becomes the child's standard output before its program
    // runs, and a failure of either (or of any other step of the child's
    // set-up) fails the spawn itself, its child reaped, so no watchdog is
    // left to end for want of a pipe.
    auto started = platform::start_piped_process(program, words, folder);
    if (!started) return std::unexpected(started.error());
    platform::WatchedProcess process = std::move(started->process);
    const std::uint32_t pid = process.pid();

    auto first = std::make_shared<FirstLine>();
    base::spawn_thread("halvern-watchdog-ready", [first, output = std::make_shared<platform::ChildOutput>(
                                                        std::move(started->output))] {
        auto line = read_first_line(std::move(*output));
        std::lock_guard lock(first->mutex);
        first->line = std::move(line);
        first->ready.notify_all();
    }).detach();

    std::optional<std::expected<std::string, std::string>> line;
    {
        std::unique_lock lock(first->mutex);
        first->ready.wait_for(lock, ready_wait, [&] { return first->line.has_value(); });
        line = first->line;
    }
    std::string reason;
    if (!line) {
        reason = fmt::format("no answer in {} s", std::chrono::duration_cast<std::chrono::seconds>(ready_wait).count());
    } else if (!*line) {
        reason = fmt::format("its stdout failed: {}", line->error());
    } else if (base::trim_c_space(**line) == "ready") {
        HLOG_INFO(kApplyTarget, "update: the watchdog is ready", {"pid", pid});
        // A version that adopted its watchdog runs on after it ends; it must
        // not keep it a zombie.
        platform::reap_when_it_ends(std::move(process));
        return pid;
    } else {
        reason = fmt::format("it said {}", fetch::quote_cut(base::trim_c_space(**line), 200));
    }
    // A line read to the end of the output without its line feed: the
    // watchdog closed its output, most likely by exiting.
    const bool output_ended = line && *line && (*line)->size() < kReadyLineMax && !(*line)->ends_with('\n');
    const std::string state = state_after_no_ready(process, output_ended);
    return std::unexpected(fmt::format("the watchdog (pid {}) is not ready: {}; {}", pid, reason, state));
}

}  // namespace halvern::app::updater

#include "app/src/standins/command_line.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/overload.hpp"

namespace halvern::app::updater {

std::string wait_outcome_text(const WaitOutcome& outcome) {
    return std::visit(base::Overload{
                          [](const Exited& e) { return fmt::format("Exited {{ waited: {}ms }}", e.waited.count()); },
                          [](const NotRunning&) { return std::string("NotRunning"); },
                          [](const TimedOut&) { return std::string("TimedOut"); },
                          [](const Failed& f) { return fmt::format("Failed({})", f.text); },
                      },
                      outcome);
}

std::string_view launch_kind_text(LaunchKind kind) {
    switch (kind) {
        case LaunchKind::AfterUpdate: return "after-update";
        case LaunchKind::RolledBack: return "rolled-back";
        case LaunchKind::Normal: break;
    }
    return "normal";
}

namespace {

constexpr std::chrono::seconds kHandOverWait{30};

// Waits for the process that relaunched this one to exit, at most 30 s: a
// relaunch that went on while it still runs would be handed to it by the
// single-instance lock, and both would end.
RelaunchHandOver wait_for_relauncher(std::uint32_t pid) {
    if (pid == static_cast<std::uint32_t>(::getpid())) return RelaunchSelf{};
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        if (errno == ESRCH) return RelaunchGone{NotRunning{}};
        return RelaunchNotEnded{"it could not be opened", Failed{std::strerror(errno)}};
    }
    const auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    const auto limit = start + kHandOverWait;
    while ((ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(
                                       0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              limit - std::chrono::steady_clock::now())
                                              .count())))) < 0 &&
           errno == EINTR) {
    }
    const int err = errno;
    ::close(fd);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (ready > 0) return RelaunchGone{Exited{waited}};
    if (ready < 0) return RelaunchNotEnded{"it could not be waited for", Failed{std::strerror(err)}};
    return RelaunchNotEnded{"this build waits for it and ends none", TimedOut{}};
}

std::optional<std::uint32_t> process_id(const std::string& text) {
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
    return pid;
}

}  // namespace

LaunchOptions parse_command_line(const std::vector<std::string>& args) {
    LaunchOptions options;
    bool paused = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg == "--hidden") {
            options.hidden = true;
        } else if (arg == "--autostart") {
            options.autostart = true;
        } else if (arg == "--paused") {
            paused = true;
        } else if (arg == "--relaunched-from") {
            if (i + 1 >= args.size()) {
                options.ignored.push_back({arg, fmt::format("{} without a process id", arg)});
                continue;
            }
            auto pid = process_id(args[i + 1]);
            if (!pid) {
                options.ignored.push_back(
                    {arg, fmt::format("{} {}: not a process id", arg, args[i + 1])});
            } else {
                options.relaunched_from = pid;
            }
            ++i;
        } else {
            options.ignored.push_back({arg, fmt::format("unexpected argument {}", arg)});
        }
    }
    if (paused && !options.relaunched_from) {
        options.ignored.insert(options.ignored.begin(),
                               {"--paused", "--paused without --relaunched-from (only a relaunch passes it): ignored, "
                                            "the pause as config.json has it"});
    }
    options.paused = paused && options.relaunched_from.has_value();
    if (options.relaunched_from) options.relaunch_hand_over = wait_for_relauncher(*options.relaunched_from);
    return options;
}

}  // namespace halvern::app::updater

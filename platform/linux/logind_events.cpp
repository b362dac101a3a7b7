// logind's sleep and shutdown signals on the system bus, with the delay
// inhibitor that keeps the machine up until the goodbye is said.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/system_events.hpp"

namespace halvern::platform::system_events {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr std::string_view kWinTarget = "halvern_app_lib::system_events::win";

// Prefers the named error from the bus, which says more than the code; r must be a negative errno
// value when none is set.
std::string bus_error_text(int r, const sd_bus_error* error) {
    if (error && sd_bus_error_is_set(error)) {
        return fmt::format("{}: {}", error->name ? error->name : "error", error->message ? error->message : "");
    }
    return errno_text(-r);
}

// Turns logind's signals into the window messages a Procedure expects. set_up must succeed in
// opening the bus and adding the match before run, which uses bus_ unchecked. The delay inhibitor
// is held between events, given up once the procedure has heard of a sleep or shutdown, and taken
// again afterwards.
class LogindSource final : public EventSource {
public:
    // Made here rather than in set_up, so quit has a descriptor to write to from the start.
    LogindSource() : quit_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~LogindSource() override {
        release_inhibitor();
        if (slot_) sd_bus_slot_unref(slot_);
        if (bus_) sd_bus_flush_close_unref(bus_);
        if (quit_fd_ >= 0) ::close(quit_fd_);
    }

    // Stops at the first failure of the bus or the match, since the later steps need them. A
    // failed inhibitor is only reported as a step: signals still arrive, but logind does not wait
    // for this process.
    std::vector<SetupStep> set_up() override {
        std::vector<SetupStep> steps;
        int r = sd_bus_open_system(&bus_);
        steps.push_back({"sd_bus_open_system", true, r < 0 ? std::optional(errno_text(-r)) : std::nullopt});
        if (r < 0) return steps;
        // The null member matches every signal of the manager, so on_signal sorts out the two it
        // wants. The slot keeps `this`, and the destructor drops it before the bus.
        r = sd_bus_match_signal(bus_, &slot_, kLogind, kPath, kManager, nullptr, &LogindSource::on_signal, this);
        steps.push_back({"sd_bus_match_signal (logind's PrepareForShutdown and PrepareForSleep)", true,
                         r < 0 ? std::optional(errno_text(-r)) : std::nullopt});
        if (r < 0) return steps;
        steps.push_back({"Inhibit (delay, shutdown:sleep)", false, take_inhibitor()});
        return steps;
    }

    // Keeps a pointer to the caller's procedure, which must live as long as the loop runs. Signals
    // are handled on this thread, inside sd_bus_process.
    LoopEnd run(const Procedure& procedure) override {
        procedure_ = &procedure;
        for (;;) {
            int r = 0;
            // Drained until nothing is left, because messages already read into the bus's queue do
            // not make its socket readable, and poll would sleep over them.
            do {
                r = sd_bus_process(bus_, nullptr);
            } while (r > 0);
            if (r < 0) return {fmt::format("sd_bus_process: {}", errno_text(-r))};
            std::array<pollfd, 2> fds{{{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                                       {quit_fd_, POLLIN, 0}}};
            // sd-bus gives its deadline as an absolute time, not as a wait. Whenever there is one,
            // the loop just wakes after 100 ms and lets sd_bus_process look; UINT64_MAX means
            // none, and poll waits without limit.
            std::uint64_t usec = 0;
            int timeout = -1;
            if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) timeout = 100;
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                return {errno_text(errno)};
            }
            // The counter is never read back, so a quit that came before run still ends the loop
            // at its first poll.
            if (fds[1].revents & POLLIN) return {};
        }
    }

    void quit() override {
        const std::uint64_t one = 1;
        (void)!::write(quit_fd_, &one, sizeof one);
    }

private:
    // None when taken, else why not.
    std::optional<std::string> take_inhibitor() {
        // Already held: a second descriptor would overwrite the first, which could then never be
        // closed, and logind would go on waiting for it.
        if (inhibit_fd_ >= 0) return std::nullopt;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus_, kLogind, kPath, kManager, "Inhibit", &error, &reply, "ssss", "shutdown:sleep",
                                   "Halvern", "the goodbye to the backend before sleep or shutdown", "delay");
        std::optional<std::string> failure;
        if (r < 0) {
            failure = bus_error_text(r, &error);
        } else {
            int fd = -1;
            r = sd_bus_message_read(reply, "h", &fd);
            if (r < 0) {
                failure = errno_text(-r);
            } else {
                // The descriptor read from the reply belongs to the reply and is closed with it
                // below, so a copy is kept. The copy is numbered 3 or higher, clear of the
                // standard streams, and is not passed on to programs started later.
                inhibit_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (inhibit_fd_ < 0) failure = errno_text(errno);
            }
        }
        sd_bus_error_free(&error);
        if (reply) sd_bus_message_unref(reply);
        return failure;
    }

    // Closing the descriptor is what tells logind it may go on; the -1 lets take_inhibitor take a
    // new one.
    void release_inhibitor() {
        if (inhibit_fd_ < 0) return;
        ::close(inhibit_fd_);
        inhibit_fd_ = -1;
    }

    void take_again(std::string_view after) {
        if (auto failed = take_inhibitor()) {
            HLOG_WARN(kWinTarget,
                      fmt::format("system events: Inhibit (delay, shutdown:sleep) failed again ({}); the next sleep or "
                                  "shutdown may not wait for the goodbye",
                                  *failed),
                      {"after", after});
        }
    }

    // Whether the signal comes from the connection that owns logind's name.
    bool from_logind(sd_bus_message* m) {
        // The sender is a connection's unique name, such as :1.5, so it is compared with the
        // unique name that the bus daemon gives as the present owner of logind's name. If the
        // question fails, the signal counts as foreign.
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender) return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", &error, &reply, "s", kLogind);
        bool same = false;
        const char* owner = nullptr;
        // owner points into the reply, so the comparison comes before the reply is released.
        if (r >= 0 && sd_bus_message_read(reply, "s", &owner) >= 0 && owner) same = std::strcmp(owner, sender) == 0;
        sd_bus_error_free(&error);
        if (reply) sd_bus_message_unref(reply);
        return same;
    }

    static int on_signal(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<LogindSource*>(data);
        const char* member = sd_bus_message_get_member(m);
        if (!member || !self->procedure_) return 0;
        const bool shutdown = std::strcmp(member, "PrepareForShutdown") == 0;
        const bool sleep = std::strcmp(member, "PrepareForSleep") == 0;
        if (!shutdown && !sleep) return 0;
        // sd-bus writes a boolean as an int, so a bool here would be too small. True announces the
        // event; false says it is over or cancelled.
        int start = 0;
        if (sd_bus_message_read(m, "b", &start) < 0) return 0;
        if (!self->from_logind(m)) {
            HLOG_WARN(kWinTarget, "system events: a sleep or shutdown signal not from logind; ignored",
                      {"member", std::string_view(member)},
                      {"sender", std::string_view(sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "-")});
            return 0;
        }
        // The procedure runs to its end before the inhibitor is released, since logind may go
        // ahead as soon as it is closed. A shutdown sends the query, then the end with 1, then
        // releases; its cancelling sends the end with 0 and takes the inhibitor again. The answer
        // to the query is dropped: a delay inhibitor can postpone a shutdown but not refuse it.
        const Procedure& proc = *self->procedure_;
        if (shutdown && start) {
            (void)proc(kWmQueryEndSession, 0, 0);
            (void)proc(kWmEndSession, 1, 0);
            self->release_inhibitor();
        } else if (shutdown) {
            (void)proc(kWmEndSession, 0, 0);
            self->take_again("a cancelled shutdown");
        } else if (start) {
            (void)proc(kWmPowerBroadcast, kPbtApmSuspend, 0);
            self->release_inhibitor();
        } else {
            (void)proc(kWmPowerBroadcast, kPbtApmResumeAutomatic, 0);
            self->take_again("a resume");
        }
        return 0;
    }

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    int inhibit_fd_ = -1;
    int quit_fd_ = -1;
    const Procedure* procedure_ = nullptr;
};

}  // namespace

std::unique_ptr<EventSource> open_logind_source() { return std::make_unique<LogindSource>(); }

}  // namespace halvern::platform::system_events

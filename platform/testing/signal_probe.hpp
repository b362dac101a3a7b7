#pragma once
// For tests of what a starter hands the programs it starts: a program that
// writes the signals it began with (the SigBlk and SigIgn lines of its own
// /proc status) to a file beside it and ends, and a caller that ignores
// SIGPIPE and blocks a signal while it starts one, as the agent does.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/testing/text_files.hpp"

namespace halvern::platform {

// The signals a probe began with, a bit a signal (signal n is bit n - 1).
// The C library's two signals of its own (32 and 33, which its process
// starter leaves ignored in every program it starts and which it takes
// back itself at the program's start) are left out.
struct StartSignals {
    std::uint64_t blocked = 0;
    std::uint64_t ignored = 0;
    bool operator==(const StartSignals&) const = default;
};
inline constexpr std::uint64_t kLibraryOwnSignals = 3ull << 31;
inline constexpr std::uint64_t signal_bit(int signal) { return 1ull << (signal - 1); }

class SignalProbe {
public:
    // Made in `dir` under `name` (a bare name, for a look-up on PATH).
    SignalProbe(const std::filesystem::path& dir, const std::string& name)
        : program_(dir / name), out_(dir / (name + ".signals")) {
        // grep is the shell's child: what the shell was given, it inherits.
        write_text(program_, "#!/bin/sh\ngrep -E '^Sig(Blk|Ign):' /proc/self/status > '" + out_.string() +
                                 ".tmp'\nmv '" + out_.string() + ".tmp' '" + out_.string() + "'\n");
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }

    [[nodiscard]] const std::filesystem::path& program() const { return program_; }

    // What the probe began with once it wrote it; none when it did not
    // within `limit` (a limit for a loaded machine, not a pace).
    [[nodiscard]] std::optional<StartSignals> signals(std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::error_code ec;
        while (!std::filesystem::exists(out_, ec)) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string lines = read_text(out_);
        auto field = [&](std::string_view name) {
            const auto at = lines.find(name);
            return at == std::string::npos ? ~0ull
                                           : std::stoull(lines.substr(at + name.size()), nullptr, 16) & ~kLibraryOwnSignals;
        };
        return StartSignals{field("SigBlk:\t"), field("SigIgn:\t")};
    }

private:
    std::filesystem::path program_;
    std::filesystem::path out_;
};

// While it lives, SIGPIPE is ignored by the process and SIGUSR2 blocked in
// the calling thread; both as they were afterwards.
class IgnoredAndBlocked {
public:
    IgnoredAndBlocked() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &pipe_);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, &mask_);
    }
    ~IgnoredAndBlocked() {
        sigaction(SIGPIPE, &pipe_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    IgnoredAndBlocked(const IgnoredAndBlocked&) = delete;
    IgnoredAndBlocked& operator=(const IgnoredAndBlocked&) = delete;

private:
    struct sigaction pipe_ {};
    sigset_t mask_{};
};

}  // namespace halvern::platform

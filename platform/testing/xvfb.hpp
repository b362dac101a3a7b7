#pragma once
// A private X server for tests: Xvfb started with -displayfd so that it
// picks a free display itself. Absent when Xvfb is not installed (tests
// then skip).

#include <memory>
#include <string>
#include <sys/types.h>

namespace halvern::platform {

class Xvfb {
public:
    // Starts a server of one screen of `screen` ("WxHxD"); none when it
    // cannot be had.
    static std::unique_ptr<Xvfb> start(const std::string& screen = "1920x1080x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N".
    [[nodiscard]] const std::string& display() const { return display_; }
    // Ends the server now (a lost connection for every client).
    void kill();
    // Stops the server (SIGSTOP), as a display that hangs: every request
    // on it waits until `resume`.
    void stop();
    void resume();

private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

}  // namespace halvern::platform

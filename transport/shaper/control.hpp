#pragma once
// A way for tests and benchmarks outside the process to place a link shaper
// handle and change its profile while sessions run: a Unix socket that only
// its owner may reach takes one profile a line as a JSON object of
// `LinkProfile`'s members (absent members keep their defaults, unknown ones
// are refused), publishes it as the handle's next generation and answers
// one line: {"ok":true,"generation":N} or {"error":"…"}.

#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "transport/shaper/profile.hpp"

namespace halvern::transport::shaper {

// A profile from its JSON object; the error names the member at fault.
[[nodiscard]] base::Result<LinkProfile> parse_link_profile(std::string_view json);

// One line's answer, the profile published when it is sound.
[[nodiscard]] std::string apply_profile_line(LinkShaper& shaper, std::string_view line);

class ShaperControl {
public:
    // Listens at `path` on a thread of its own until destroyed.
    [[nodiscard]] static base::Result<std::unique_ptr<ShaperControl>> open(const std::filesystem::path& path,
                                                                            std::shared_ptr<LinkShaper> shaper);
    ShaperControl(const ShaperControl&) = delete;
    ShaperControl& operator=(const ShaperControl&) = delete;
    // Stops listening and waits for the thread.
    ~ShaperControl();

    [[nodiscard]] const std::shared_ptr<LinkShaper>& shaper() const { return shaper_; }

private:
    ShaperControl(int listener, const int wake[2], std::filesystem::path path, std::shared_ptr<LinkShaper> shaper);
    void serve();
    // Waits for `fd` to be readable; false once the control is destroyed.
    [[nodiscard]] bool wait_readable(int fd) const;

    int listener_;
    int wake_read_;
    int wake_write_;  // closed to end the thread
    std::filesystem::path path_;
    std::shared_ptr<LinkShaper> shaper_;
    std::thread thread_;
};

}  // namespace halvern::transport::shaper

namespace halvern::transport::shaper {

// A fresh handle behind a control at `path` that serves for the rest of
// the process's life (a development program's way to a test shaper).
[[nodiscard]] base::Result<std::shared_ptr<LinkShaper>> serve_link_shaper_for_process(
    const std::filesystem::path& path);

}  // namespace halvern::transport::shaper

#include "transport/shaper/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/json/decode.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "platform/local_socket.hpp"
#include "transport/shaper/log_target.hpp"

namespace halvern::transport::shaper {

namespace json = base::json;

const json::Fields<BurstLoss>& json_fields(const BurstLoss*) {
    static const auto* fields = new json::Fields<BurstLoss>("struct BurstLoss",
                                                            {
                                                                json::req<&BurstLoss::g2b>("g2b"),
                                                                json::req<&BurstLoss::b2g>("b2g"),
                                                                json::req<&BurstLoss::bad>("bad"),
                                                            },
                                                            false, json::Unknown::Refuse);
    return *fields;
}

const json::Fields<LinkProfile>& json_fields(const LinkProfile*) {
    static const auto* fields = new json::Fields<LinkProfile>(
        "struct LinkProfile",
        {
            json::opt<&LinkProfile::egress_rate_kbps>("egress_rate_kbps"),
            json::opt<&LinkProfile::egress_queue_ms>("egress_queue_ms"),
            json::opt<&LinkProfile::egress_queue_bytes>("egress_queue_bytes"),
            json::opt<&LinkProfile::egress_burst>("egress_burst"),
            json::opt<&LinkProfile::egress_delay_ms>("egress_delay_ms"),
            json::opt<&LinkProfile::egress_jitter_ms>("egress_jitter_ms"),
            json::opt<&LinkProfile::egress_loss>("egress_loss"),
            json::opt<&LinkProfile::seed>("seed"),
            json::opt<&LinkProfile::ingress_delay_ms>("ingress_delay_ms"),
            json::opt<&LinkProfile::ingress_jitter_ms>("ingress_jitter_ms"),
            json::opt<&LinkProfile::ingress_loss>("ingress_loss"),
            json::opt<&LinkProfile::blackout>("blackout"),
        },
        false, json::Unknown::Refuse);
    return *fields;
}

namespace {

// A profile line is short; anything longer is not one.
constexpr std::size_t kMaxLine = 4096;

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string error_line(std::string_view message) {
    std::string out = "{\"error\":";
    json::append_string(out, message);
    out += "}";
    return out;
}

}  // namespace

base::Result<LinkProfile> parse_link_profile(std::string_view text) {
    auto profile = json::from_str<LinkProfile>(text);
    if (!profile) return base::fail(profile.error().to_error());
    if (auto checked = check_profile(*profile); !checked) return base::fail(checked.error());
    return *profile;
}

std::string apply_profile_line(LinkShaper& shaper, std::string_view line) {
    auto profile = parse_link_profile(line);
    if (!profile) return error_line(profile.error().display());
    const std::string text = profile_text(*profile);
    if (auto set = shaper.set_profile(std::move(*profile)); !set) return error_line(set.error().display());
    HLOG_INFO(kTarget, "link shaper: a new profile is published", {"generation", shaper.generation()},
              {"profile", text});
    return fmt::format("{{\"ok\":true,\"generation\":{}}}", shaper.generation());
}

base::Result<std::unique_ptr<ShaperControl>> ShaperControl::open(const std::filesystem::path& path,
                                                                  std::shared_ptr<LinkShaper> shaper) {
    const std::string text = path.string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(fmt::format("socket: {}", std::strerror(errno)));
    ::unlink(text.c_str());
    // Only this user may connect: the socket is made under a 0077 mask.
    const mode_t before = ::umask(0077);
    auto bound = platform::bind_local_socket(fd, path);
    ::umask(before);
    if (!bound) {
        ::close(fd);
        return base::fail(bound.error());
    }
    int wake[2] = {-1, -1};
    if (::listen(fd, 4) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        auto error = base::fail(fmt::format("{}: {}", text, std::strerror(errno)));
        ::close(fd);
        return error;
    }
    return std::unique_ptr<ShaperControl>(new ShaperControl(fd, wake, path, std::move(shaper)));
}

ShaperControl::ShaperControl(int listener, const int wake[2], std::filesystem::path path,
                             std::shared_ptr<LinkShaper> shaper)
    : listener_(listener), wake_read_(wake[0]), wake_write_(wake[1]), path_(std::move(path)), shaper_(std::move(shaper)) {
    thread_ = std::thread([this] { serve(); });
}

ShaperControl::~ShaperControl() {
    // The closed write end makes the wake pipe readable for good.
    ::close(wake_write_);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wake_read_);
    ::unlink(path_.c_str());
}

bool ShaperControl::wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return false;
        return true;
    }
}

void ShaperControl::serve() {
    while (wait_readable(listener_)) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string buffer;
        char chunk[512];
        bool open = true;
        while (open && wait_readable(fd)) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while (open && (end = buffer.find('\n')) != std::string::npos) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                open = write_all(fd, apply_profile_line(*shaper_, line) + "\n");
            }
            if (buffer.size() > kMaxLine) {
                (void)write_all(fd, error_line("a profile line is too long") + "\n");
                open = false;
            }
        }
        ::close(fd);
    }
}

}  // namespace halvern::transport::shaper

namespace halvern::transport::shaper {

base::Result<std::shared_ptr<LinkShaper>> serve_link_shaper_for_process(const std::filesystem::path& path) {
    auto shaper = std::make_shared<LinkShaper>();
    auto control = ShaperControl::open(path, shaper);
    if (!control) return base::fail(control.error());
    // Never destroyed: the control serves until the process ends.
    (void)control->release();
    return shaper;
}

}  // namespace halvern::transport::shaper

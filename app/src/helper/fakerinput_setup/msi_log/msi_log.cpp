#include "app/src/helper/fakerinput_setup/msi_log/msi_log.hpp"

namespace halvern::app::fakerinput_setup {

namespace {
constexpr std::string_view kPrefix = "msiexec-fakerinput-";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kStamp = 16;
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<std::string_view> is_msi_log_name(std::string_view name) {
    if (name.size() < 41 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    std::string_view stamp = name.substr(name.size() - kSuffix.size() - kStamp, kStamp);
    for (std::size_t i = 0; i < kStamp; ++i) {
        const char c = stamp[i];
        const bool ok = i == 8 ? c == '-' : i == 15 ? c == 'Z' : digit(c);
        if (!ok) return std::nullopt;
    }
    const std::size_t dash = name.size() - kSuffix.size() - kStamp - 1;
    if (name[dash] != '-') return std::nullopt;
    std::string_view op = name.substr(kPrefix.size(), dash - kPrefix.size());
    if (op.empty()) return std::nullopt;
    for (char c : op) {
        if (c < 'a' || c > 'z') return std::nullopt;
    }
    return stamp;
}

}  // namespace halvern::app::fakerinput_setup

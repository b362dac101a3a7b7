#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <fstream>

#include "platform/os_version.hpp"

namespace halvern::platform {

namespace {

namespace fs = std::filesystem;

// "6.1.0-18-amd64" → 6, 1, 0.
std::variant<KernelVersion, std::int32_t> parse_release(std::string_view release) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t start = at;
        while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) ++at;
        if (at == start) {
            if (i == 0) return static_cast<std::int32_t>(0xC0000001);  // STATUS_UNSUCCESSFUL
            break;
        }
        std::from_chars(release.data() + start, release.data() + at, parts[i]);
        if (at < release.size() && release[at] == '.') {
            ++at;
        } else {
            break;
        }
    }
    return KernelVersion{parts[0], parts[1], parts[2]};
}

class LinuxVersionSystem final : public VersionSystem {
public:
    explicit LinuxVersionSystem(const Environment& env) : env_(env) {}

    std::variant<KernelVersion, std::int32_t> rtl_get_version() override {
        utsname u{};
        if (::uname(&u) != 0) return static_cast<std::int32_t>(0xC0000001);
        return parse_release(u.release);
    }

    std::optional<std::string> current_version_key_error() override {
        auto file = key_file();
        std::error_code ec;
        if (!file || !fs::exists(*file, ec)) return std::string("The system cannot find the file specified. (os error 2)");
        return std::nullopt;
    }

    std::variant<RegistryValue, std::string> current_version_value(const std::string& name) override {
        auto file = key_file();
        if (!file) return std::string("The system cannot find the file specified. (os error 2)");
        std::ifstream in(*file);
        if (!in) return std::string("The system cannot find the file specified. (os error 2)");
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos || line.substr(0, eq) != name) continue;
            std::string rest = line.substr(eq + 1);
            auto colon = rest.find(':');
            std::string type = rest.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : rest.substr(colon + 1);
            RegistryValue v;
            if (type == "dword" || type == "dword_be") {
                std::uint32_t n = 0;
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec != std::errc() || p != value.data() + value.size()) {
                    v.type = RegistryValue::Type::Other;
                    v.bytes.assign(value.begin(), value.end());
                    return v;
                }
                v.type = type == "dword" ? RegistryValue::Type::Dword : RegistryValue::Type::DwordBigEndian;
                if (type == "dword") {
                    v.bytes = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
                } else {
                    v.bytes = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
                }
            } else if (type == "sz") {
                v.type = RegistryValue::Type::String;
                v.text = value;
            } else {
                v.type = RegistryValue::Type::Other;
                v.bytes.assign(value.begin(), value.end());
            }
            return v;
        }
        return std::string("The system cannot find the file specified. (os error 2)");
    }

private:
    std::optional<fs::path> key_file() const {
        auto config = roaming_app_data(env_);
        if (!config) return std::nullopt;
        return *config / "halvern-registry" / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion";
    }
    const Environment& env_;
};

}  // namespace

VersionSystem& linux_version_system(const Environment& env) {
    static auto* system = new LinuxVersionSystem(env);
    return *system;
}

}  // namespace halvern::platform

#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "platform/os_version.hpp"
#include "platform/registry.hpp"

namespace halvern::platform {

namespace {

constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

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
    explicit LinuxVersionSystem(const Environment& env) : hive_(registry::machine_hive(env)) {}

    std::variant<KernelVersion, std::int32_t> rtl_get_version() override {
        utsname u{};
        if (::uname(&u) != 0) return static_cast<std::int32_t>(0xC0000001);
        return parse_release(u.release);
    }

    std::optional<std::string> current_version_key_error() override {
        auto key = hive_->open(kCurrentVersion, registry::Access::read);
        if (!key) return key.error().text;
        return std::nullopt;
    }

    std::variant<RegistryValue, std::string> current_version_value(const std::string& name) override {
        auto value = registry::read_value(*hive_, kCurrentVersion, name);
        if (!value) return value.error().text;
        if (!*value) return registry::system_error(registry::kFileNotFound).text;
        const registry::RawValue& v = **value;
        RegistryValue out;
        if (v.type == registry::kRegDword || v.type == registry::kRegDwordBigEndian) {
            out.type = v.type == registry::kRegDword ? RegistryValue::Type::Dword : RegistryValue::Type::DwordBigEndian;
            out.bytes = v.bytes;
        } else if (v.type == registry::kRegSz || v.type == registry::kRegExpandSz) {
            out.type = RegistryValue::Type::String;
            out.text = registry::utf16le_text(v.bytes);
        } else {
            out.bytes = v.bytes;
        }
        return out;
    }

private:
    std::unique_ptr<registry::Hive> hive_;
};

}  // namespace

VersionSystem& linux_version_system(const Environment& env) {
    static auto* system = new LinuxVersionSystem(env);
    return *system;
}

}  // namespace halvern::platform

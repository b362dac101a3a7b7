#include "platform/system_info.hpp"

#include <fstream>

#include <sys/sysinfo.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "platform/locale.hpp"

namespace halvern::platform {

namespace {

constexpr std::string_view kBadParameter = "The parameter is incorrect. (os error 87)";
constexpr std::string_view kNoFile = "The system cannot find the file specified. (os error 2)";

// A KEY=value file's value, unquoted.
std::optional<std::string> key_file_value(const char* path, std::string_view key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> meminfo_kib(std::string_view key) {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        try {
            return std::stoull(line.substr(key.size() + 1));
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

class LinuxSystemInfo final : public SystemInfo {
public:
    explicit LinuxSystemInfo(const Environment& env) : env_(env) {}

    std::optional<std::string> current_version_key_error() override { return std::nullopt; }

    std::optional<RegistryValue> current_version_value(std::string_view name) override {
        auto stored = linux_version_system(env_).current_version_value(std::string(name));
        if (auto* v = std::get_if<RegistryValue>(&stored)) return *v;
        if (name == "ProductName") {
            if (auto v = key_file_value("/etc/os-release", "PRETTY_NAME")) return text_value(*v);
        } else if (name == "EditionID") {
            if (auto v = key_file_value("/etc/os-release", "VARIANT_ID")) return text_value(*v);
        }
        return std::nullopt;
    }

    std::expected<RegistryValue, std::string> processor_name_string() override {
        std::ifstream in("/proc/cpuinfo");
        if (!in) return std::unexpected(std::string(kNoFile));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("model name")) continue;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            return text_value(line.substr(colon + 1));
        }
        return std::unexpected(std::string(kNoFile));
    }

    WideCall user_default_locale_name() override {
        auto name = platform::user_default_locale_name(env_);
        if (!name) return {{}, 0, std::string(kBadParameter)};
        std::string dashed = *name;
        for (char& c : dashed) {
            if (c == '_') c = '-';
        }
        return wide_answer(dashed);
    }

    std::uint16_t user_default_ui_language() override {
        for (const char* var : {"LANGUAGE", "LC_MESSAGES"}) {
            auto v = env_.get(var);
            if (v && !v->empty()) return ui_language_of(*v);
        }
        return 0x1000;
    }

    WideCall lcid_to_locale_name(std::uint16_t lcid) override {
        if (lcid == 0x0419) return wide_answer("ru-RU");
        if (lcid == 0x0409) return wide_answer("en-US");
        return {{}, 0, std::string(kBadParameter)};
    }

    std::expected<MemoryStatus, std::string> global_memory_status() override {
        struct sysinfo si {};
        if (::sysinfo(&si) != 0) return std::unexpected(std::string(kBadParameter));
        MemoryStatus m;
        m.total_phys = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
        auto avail = meminfo_kib("MemAvailable");
        m.avail_phys = avail ? *avail * 1'024 : static_cast<std::uint64_t>(si.freeram) * si.mem_unit;
        return m;
    }

    std::uint32_t logical_processors() override {
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<std::uint32_t>(n) : 0;
    }

private:
    const Environment& env_;
};

}  // namespace

std::uint16_t ui_language_of(std::string_view posix_value) {
    std::string_view first = posix_value.substr(0, posix_value.find(':'));
    if (first.starts_with("ru")) return 0x0419;
    if (first.starts_with("en")) return 0x0409;
    return 0x1000;
}

RegistryValue text_value(std::string_view text) {
    RegistryValue v;
    v.type = RegistryValue::Type::String;
    v.text = std::string(text);
    return v;
}

WideCall wide_answer(std::string_view text) {
    std::u16string units = base::utf8_to_utf16(text);
    if (units.size() > kLocaleNameMax - 1) return {{}, 0, "The data area passed to a system call is too small. (os error 122)"};
    WideCall w;
    w.count = static_cast<std::int32_t>(units.size() + 1);
    w.buffer = std::move(units);
    w.buffer.resize(kLocaleNameMax, u'\0');
    return w;
}

SystemInfo& linux_system_info() {
    static LinuxSystemInfo info(system_environment());
    return info;
}

std::unique_ptr<SystemInfo> make_linux_system_info(const Environment& env) {
    return std::make_unique<LinuxSystemInfo>(env);
}

}  // namespace halvern::platform

#include "app/src/diagnostics/system/system_record.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/src/updater/maintenance/maintenance.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/state/config/settings.hpp"

#ifndef HALVERN_RELEASE_PHASE
#define HALVERN_RELEASE_PHASE "Beta"
#endif

namespace halvern::app::diagnostics::system {

namespace {

using base::json::Object;
using base::json::Value;

Value opt_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

std::optional<std::uint32_t> build_number(const std::optional<std::string>& build) {
    if (!build) return std::nullopt;
    std::string t = base::utf8_lossy(base::trim_unicode(*build));
    std::string_view v = t;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// A registry text: trailing NULs dropped, inner ones (REG_MULTI_SZ) as line feeds.
std::optional<std::string> registry_text(const std::optional<platform::RegistryValue>& v) {
    if (!v || v->type != platform::RegistryValue::Type::String) return std::nullopt;
    std::string t = v->text;
    while (!t.empty() && t.back() == '\0') t.pop_back();
    for (char& c : t) {
        if (c == '\0') c = '\n';
    }
    return base::utf8_lossy(t);
}

std::optional<std::uint32_t> registry_dword(const std::optional<platform::RegistryValue>& v) {
    if (!v || v->bytes.size() != 4) return std::nullopt;
    const auto& b = v->bytes;
    if (v->type == platform::RegistryValue::Type::Dword) {
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    if (v->type == platform::RegistryValue::Type::DwordBigEndian) {
        return static_cast<std::uint32_t>(b[3]) | (static_cast<std::uint32_t>(b[2]) << 8) |
               (static_cast<std::uint32_t>(b[1]) << 16) | (static_cast<std::uint32_t>(b[0]) << 24);
    }
    return std::nullopt;
}

// The first `n` scalar values of valid UTF-8.
std::string first_scalars(const std::string& s, std::size_t n) {
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < s.size() && count < n) {
        ++at;
        while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
        ++count;
    }
    return s.substr(0, at);
}

}  // namespace

std::string_view release_phase_text(ReleasePhase phase) { return phase == ReleasePhase::Beta ? "Beta" : "General"; }

ReleasePhase compiled_release_phase() {
    return std::string_view(HALVERN_RELEASE_PHASE) == "General" ? ReleasePhase::General : ReleasePhase::Beta;
}

void note_system_error(std::vector<std::string>& errors, std::string_view what, std::string_view message) {
    HLOG_WARN(kSystemTarget, "diagnostics: system.json: " + std::string(message), {"what", what});
    errors.push_back(std::string(what) + ": " + std::string(message));
}

std::expected<std::string, std::string> wide_api_text(const platform::WideCall& call) {
    if (call.count < 1) return std::unexpected("failed: " + call.error);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(call.count - 1), platform::kLocaleNameMax);
    n = std::min(n, call.buffer.size());
    return base::utf16_to_utf8_lossy(std::u16string_view(call.buffer).substr(0, n));
}

std::expected<WindowsVersion, std::string> read_windows_version(platform::SystemInfo& info) {
    if (auto err = info.current_version_key_error()) return std::unexpected("CurrentVersion key: " + *err);
    WindowsVersion v;
    v.product = registry_text(info.current_version_value("ProductName"));
    v.display_version = registry_text(info.current_version_value("DisplayVersion"));
    v.build = registry_text(info.current_version_value("CurrentBuild"));
    v.revision = registry_dword(info.current_version_value("UBR"));
    v.edition = registry_text(info.current_version_value("EditionID"));
    return v;
}

std::optional<std::string> windows_label(const WindowsVersion& version) {
    if (!version.product) return std::nullopt;
    std::string p = base::utf8_lossy(base::trim_unicode(*version.product));
    auto b = build_number(version.build);
    std::string out;
    if (p.size() >= 10 && p.starts_with("Windows 10") && b && *b >= 22'000) {
        out = "Windows 11" + p.substr(10);
    } else {
        out = p;
    }
    if (version.display_version) {
        std::string d = base::utf8_lossy(base::trim_unicode(*version.display_version));
        if (!d.empty()) out += " " + d;
    }
    if (b) out += " (" + std::to_string(*b) + ")";
    return first_scalars(out, 128);
}

std::optional<std::string> report_os_label(platform::SystemInfo* info) {
    auto v = read_windows_version(info ? *info : platform::linux_system_info());
    if (!v) {
        HLOG_DEBUG(kSystemTarget, "diagnostics: the Windows version not read for the report: " + v.error());
        return std::nullopt;
    }
    return windows_label(*v);
}

SystemRecord collect_system_json(SystemInputs inputs, const SystemSources& sources) {
    platform::SystemInfo& info = sources.info ? *sources.info : platform::linux_system_info();
    std::vector<std::string> errors;

    auto version = read_windows_version(info);
    if (!version) note_system_error(errors, "windows", version.error());
    std::optional<std::string> label = version ? windows_label(*version) : std::nullopt;

    std::optional<std::string> format;
    if (auto t = wide_api_text(info.user_default_locale_name())) {
        format = *t;
    } else {
        note_system_error(errors, "user_locale", "GetUserDefaultLocaleName " + t.error());
    }

    std::optional<std::string> display_language;
    const std::uint16_t lang_id = info.user_default_ui_language();
    if (auto t = wide_api_text(info.lcid_to_locale_name(lang_id))) {
        display_language = *t;
    } else {
        note_system_error(errors, "ui_language", fmt::format("LCIDToLocaleName(0x{:04x}) {}", lang_id, t.error()));
    }

    auto memory = info.global_memory_status();
    if (!memory) note_system_error(errors, "memory", "GlobalMemoryStatusEx: " + memory.error());

    std::optional<std::string> cpu_name;
    auto cpu = info.processor_name_string();
    if (!cpu) {
        note_system_error(errors, "cpu", "ProcessorNameString: " + cpu.error());
    } else if (cpu->type != platform::RegistryValue::Type::String) {
        note_system_error(errors, "cpu", "ProcessorNameString: the value is not text");
    } else {
        cpu_name = base::utf8_lossy(base::trim_unicode(*registry_text(*cpu)));
    }

    const std::uint32_t logical = info.logical_processors();
    if (logical == 0) {
        note_system_error(errors, "cpu_count", "the number of hardware threads is not known for the target platform");
    }

    auto webview = sources.webview2 ? sources.webview2()
                                    : std::expected<std::string, std::string>(std::unexpect, "not checked");
    if (!webview) note_system_error(errors, "webview2", webview.error());

    Value displays = nullptr;
    std::uint64_t display_count = 0;
    if (auto* failed = std::get_if<std::string>(&inputs.displays)) {
        note_system_error(errors, "displays", *failed);
    } else {
        base::json::Array list;
        for (const auto& d : std::get<std::vector<DisplayInfo>>(inputs.displays)) {
            list.emplace_back(Object{{"height", std::uint64_t{d.height}},
                                     {"name", opt_text(d.name)},
                                     {"primary", d.primary},
                                     {"scale", std::isfinite(d.scale) ? Value(d.scale) : Value(nullptr)},
                                     {"width", std::uint64_t{d.width}},
                                     {"x", std::int64_t{d.x}},
                                     {"y", std::int64_t{d.y}}});
        }
        display_count = list.size();
        displays = std::move(list);
    }

    auto& reader = sources.driver ? *sources.driver : fakerinput_setup::system_driver_reader();
    const auto driver = reader.read_fakerinput_driver("report");
    const bool maintenance =
        sources.maintenance_running ? sources.maintenance_running() : maintenance::maintenance_is_running();
    const std::string state = std::string(fakerinput_setup::driver_state_name(driver.state));
    const bool present = driver.state == fakerinput_setup::DriverState::Installed ||
                         driver.state == fakerinput_setup::DriverState::InstalledExternal;

    Object windows;
    if (version) {
        windows = Object{{"build", opt_text(version->build)},
                         {"display_version", opt_text(version->display_version)},
                         {"edition", opt_text(version->edition)},
                         {"label", opt_text(label)},
                         {"product", opt_text(version->product)},
                         {"revision", version->revision ? Value(std::uint64_t{*version->revision}) : Value(nullptr)}};
    } else {
        windows = Object{{"build", nullptr}, {"display_version", nullptr}, {"edition", nullptr},
                         {"label", nullptr}, {"product", nullptr},         {"revision", nullptr}};
    }
    base::json::Array error_list;
    for (const auto& e : errors) error_list.emplace_back(e);

    Object record{
        {"app_uptime_s", inputs.app_uptime_s},
        {"cpu", Object{{"logical", logical ? Value(std::uint64_t{logical}) : Value(nullptr)}, {"name", opt_text(cpu_name)}}},
        {"displays", std::move(displays)},
        {"driver", Object{{"device_present", present},
                          {"maintenance_running", maintenance},
                          {"product_registered", driver.product.has_value()},
                          {"product_version", driver.product ? opt_text(driver.product->version) : Value(nullptr)},
                          {"state", state}}},
        {"errors", std::move(error_list)},
        {"locale", Object{{"app_language", inputs.app_language},
                          {"display_language", opt_text(display_language)},
                          {"format", opt_text(format)}}},
        {"memory", memory ? Value(Object{{"available_mb", memory->avail_phys / 1'048'576},
                                         {"total_mb", memory->total_phys / 1'048'576}})
                          : Value(nullptr)},
        {"webview2", webview ? Value(*webview) : Value(nullptr)},
        {"windows", std::move(windows)},
    };
    HLOG_DEBUG(kSystemTarget, "diagnostics: system.json collected", {"os", label ? *label : std::string("-")},
               {"displays", display_count}, {"logical_cpus", std::uint64_t{logical}},
               {"driver", base::json::to_string(Value(state))}, {"errors", static_cast<std::uint64_t>(errors.size())});
    return {Value(std::move(record)), label};
}

base::json::Value build_json_value(const core::build_info::BuildInfo& build, std::string_view endpoint) {
    const std::string channel(core::build_info::channel_text(build.channel));
    std::string agent = "Halvern/" + build.version + " (" + channel + (build.test_signing_key ? "; test-key)" : ")");
    return Value(Object{
        {"built_at", opt_text(build.built_at)},
        {"channel", channel},
        {"commit", opt_text(build.commit)},
        {"default_log_level", "debug"},
        {"dirty", build.dirty ? Value(*build.dirty) : Value(nullptr)},
        {"label", core::build_info::build_label(build)},
        {"protocol_version", std::uint64_t{1}},
        {"release_phase", std::string(release_phase_text(compiled_release_phase()))},
        {"report_endpoint", std::string(endpoint)},
        {"server_url", core::config::production_server_url()},
        {"user_agent", agent},
        {"version", build.version},
    });
}

std::string pretty_json_text(const base::json::Value& value) {
    return base::json::to_string(value, base::json::Style::Pretty);
}

}  // namespace halvern::app::diagnostics::system

#include "app/src/ground/os_version/os_version.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app/src/ground/os_version/log_target.hpp"
#include "base/log/log.hpp"
#include "protocol/checks.hpp"

namespace halvern::app::start_failure {

namespace {

std::expected<std::uint32_t, std::string> read_ubr(platform::VersionSystem& system) {
    auto value = system.current_version_value("UBR");
    if (auto* e = std::get_if<std::string>(&value)) return std::unexpected(*e);
    const auto& v = std::get<platform::RegistryValue>(value);
    if (v.bytes.size() == 4 && v.type == platform::RegistryValue::Type::Dword) {
        return static_cast<std::uint32_t>(v.bytes[0]) | static_cast<std::uint32_t>(v.bytes[1]) << 8 |
               static_cast<std::uint32_t>(v.bytes[2]) << 16 | static_cast<std::uint32_t>(v.bytes[3]) << 24;
    }
    if (v.bytes.size() == 4 && v.type == platform::RegistryValue::Type::DwordBigEndian) {
        return static_cast<std::uint32_t>(v.bytes[3]) | static_cast<std::uint32_t>(v.bytes[2]) << 8 |
               static_cast<std::uint32_t>(v.bytes[1]) << 16 | static_cast<std::uint32_t>(v.bytes[0]) << 24;
    }
    return std::unexpected(std::string("the value is not a 4-byte DWORD"));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::expected<OsVersion, std::string> start_failure_os_version(platform::VersionSystem& system) {
    auto version = system.rtl_get_version();
    if (auto* status = std::get_if<std::int32_t>(&version)) {
        return std::unexpected(fmt::format("RtlGetVersion: NTSTATUS 0x{:08x}", static_cast<std::uint32_t>(*status)));
    }
    auto k = std::get<platform::KernelVersion>(version);
    OsVersion out{{}, k.major, k.minor, k.build, std::nullopt};
    auto ubr = read_ubr(system);
    if (!ubr) {
        HLOG_DEBUG(kTarget, "start failure beacon: no update revision for os, sent without: UBR: " + ubr.error());
    }
    std::string base = fmt::format("{}.{}.{}", k.major, k.minor, k.build);
    if (!protocol::is_os_version_text(base)) {
        return std::unexpected(fmt::format("Windows {} does not fit the contract's major.minor.build", base));
    }
    out.os = base;
    if (ubr) {
        std::string with = fmt::format("{}.{}", base, *ubr);
        if (protocol::is_os_version_text(with)) {
            out.os = with;
            out.revision = *ubr;
        } else {
            HLOG_DEBUG(kTarget, "start failure beacon: the update revision does not fit the contract's os; left out",
                       {"base", base}, {"revision", *ubr});
        }
    }
    HLOG_DEBUG(kTarget, "start failure beacon: the Windows version (RtlGetVersion, UBR)", {"major", out.major},
               {"minor", out.minor}, {"build", out.build},
               {"revision", out.revision ? std::to_string(*out.revision) : std::string("-")}, {"os", out.os});
    return out;
}

std::expected<std::uint32_t, std::string> windows_build_number(platform::VersionSystem& system) {
    if (auto e = system.current_version_key_error()) return std::unexpected("CurrentVersion key: " + *e);
    auto value = system.current_version_value("CurrentBuild");
    if (auto* e = std::get_if<std::string>(&value)) return std::unexpected("CurrentBuild: " + *e);
    const auto& v = std::get<platform::RegistryValue>(value);
    if (v.type != platform::RegistryValue::Type::String) {
        return std::unexpected(std::string("CurrentBuild: the value is not a string"));
    }
    std::string_view text = v.text;
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto bad = [&](std::string_view why) {
        return std::unexpected(fmt::format("CurrentBuild \"{}\": {}", v.text, why));
    };
    if (digits.empty()) return bad("cannot parse integer from empty string");
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range) return bad("number too large to fit in target type");
    if (ec != std::errc() || p != digits.data() + digits.size() || !std::isdigit(static_cast<unsigned char>(digits[0]))) {
        return bad("invalid digit found in string");
    }
    return n;
}

}  // namespace halvern::app::start_failure

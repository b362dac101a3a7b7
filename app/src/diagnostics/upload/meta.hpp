#pragma once
// The report's description that travels beside its zip in the
// `x-halvern-meta` header: compact JSON in its own member order, then
// base64url without padding, refused as a whole beyond what the server
// takes (12,288 characters, that is 9,216 bytes of JSON).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/diagnostics/package/log_files.hpp"
#include "core/state/config/build_info.hpp"

namespace halvern::app::diagnostics::upload {

inline constexpr std::size_t kMetaMaxChars = 12'288;

struct ReportBuild {
    std::string version;
    std::string channel;  // "release" or "dev"
    std::string label;
    std::optional<std::string> commit;
    std::optional<std::string> built_at;
    std::optional<bool> dirty;
};

enum class AutoTrigger { Crash, Offline, SessionFailed, Stall };
[[nodiscard]] std::string_view trigger_name(AutoTrigger trigger);

struct ReportAuto {
    AutoTrigger trigger = AutoTrigger::Crash;
    std::uint64_t at = 0;
    std::optional<std::string> detail;
};

struct ReportMeta {
    ReportBuild build;
    std::vector<package::PackedFile> files;
    std::optional<std::string> comment;
    std::optional<std::vector<std::string>> session_ids;
    std::optional<std::string> os;
    std::optional<ReportAuto> auto_;
    std::uint64_t client_time = 0;
};

[[nodiscard]] ReportBuild report_build(const core::build_info::BuildInfo& build);
// The metadata text, or the refusal "metadata header of {} characters, over
// the server's 12288".
[[nodiscard]] std::expected<std::string, std::string> report_meta(const ReportMeta& meta);
// The JSON before its encoding (for tests and for the stand-in's check).
[[nodiscard]] std::string report_meta_json(const ReportMeta& meta);

}  // namespace halvern::app::diagnostics::upload

#pragma once
// The packing step of a report on request: the zip packed on the blocking
// pool within the cap, its metadata and digest, then the upload way after
// way. A report that cannot be packed ends here with "failed" / "packing".

#include <filesystem>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/diagnostics/records.hpp"
#include "app/src/diagnostics/upload/upload.hpp"
#include "base/error.hpp"

namespace halvern::app::diagnostics {

using PackResult = std::variant<SendLogsResult, upload::UploadOutcome>;

// Where the packing job finds the logs folder (the router's by default).
using LogsDirSource = std::function<base::Result<std::filesystem::path>()>;

struct PackContext {
    base::rt::BlockingPool* pool = nullptr;
    LogsDirSource logs_dir;
    base::Duration stall_body = std::chrono::seconds(30);
    base::Duration stall_answer = std::chrono::seconds(60);
};

[[nodiscard]] SendLogsResult failed_with(std::string_view failure);

base::rt::Awaitable<PackResult> pack_report(const ReportInputs& inputs, const upload::ReportHttpClient& client,
                                            const std::vector<base::url::Url>& ways,
                                            const core::identity::DeviceIdentity& identity, std::string_view cap_why,
                                            std::uint64_t cap, const PackContext& context);

}  // namespace halvern::app::diagnostics

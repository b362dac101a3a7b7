#include "app/src/diagnostics/records.hpp"

#include "base/json/writer.hpp"

namespace halvern::app::diagnostics {

std::string send_logs_result_json(const SendLogsResult& r) {
    base::json::Writer w;
    w.begin_object();
    w.member("outcome", r.outcome);
    w.key("report_id");
    r.report_id ? w.string(*r.report_id) : w.null();
    w.key("retry_after_s");
    r.retry_after_s ? w.u64(*r.retry_after_s) : w.null();
    w.key("failure");
    r.failure ? w.string(*r.failure) : w.null();
    w.end_object();
    return w.take();
}

core::build_info::BuildInfo copy_report_inputs(const core::build_info::BuildInfo& build) { return build; }

base::json::Value copy_report_list(const std::vector<std::string>& texts) {
    base::json::Array a;
    a.reserve(texts.size());
    for (const auto& t : texts) a.emplace_back(t);
    return a;
}

}  // namespace halvern::app::diagnostics

// The quality profile's reader over any JSON text: it never throws, a
// refusal keeps at most 32 problems beside a total that covers them, and an
// accepted policy passes every rule between its fields and has the start
// rung on its ladder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/json/reader.hpp"
#include "core/quality/quality/policy.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace q = halvern::core::quality;
    auto value = halvern::base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto reading = q::read_quality_profile(*value);
    if (const auto* refused = std::get_if<q::ProfileRefusal>(&reading)) {
        if (refused->problems.empty() || refused->problems.size() > q::kMaxKeptProblems ||
            refused->total < refused->problems.size())
            std::abort();
    } else {
        const auto& accepted = std::get<q::AcceptedProfile>(reading);
        std::vector<q::ProfileProblem> problems;
        q::check_cross_field_rules(accepted.policy, problems);
        if (!problems.empty() || accepted.policy.start_rung_index >= accepted.policy.ladder.size() ||
            accepted.unknown_fields.size() > q::kMaxKeptUnknownNames ||
            accepted.unknown_fields.size() > accepted.unknown_count)
            std::abort();
    }
    const auto policy = q::load_quality_profile("s1", &*value);
    if (policy.policy == nullptr) std::abort();
    return 0;
}

#include "tools/sim-msiexec/script.hpp"

#include <fstream>
#include <vector>

#include "base/json/decode.hpp"
#include "platform/untrusted_file.hpp"

namespace halvern::tools::sim_msiexec {

const base::json::Fields<RunScript>& json_fields(const RunScript*) {
    static const auto* fields = new base::json::Fields<RunScript>(
        "struct RunScript",
        {base::json::opt<&RunScript::exit>("exit"), base::json::opt<&RunScript::log>("log"),
         base::json::opt<&RunScript::log_delay_ms>("log_delay_ms"), base::json::opt<&RunScript::line_delay_ms>("line_delay_ms"),
         base::json::opt<&RunScript::consent>("consent"), base::json::opt<&RunScript::hang>("hang"),
         base::json::opt<&RunScript::device_after_probes>("device_after_probes"),
         base::json::opt<&RunScript::keep_device>("keep_device"), base::json::opt<&RunScript::cut>("cut"),
         base::json::opt<&RunScript::shrink>("shrink"), base::json::opt<&RunScript::wait_go>("wait_go")});
    return *fields;
}

RunScript next_run(const std::filesystem::path& folder) {
    auto text = platform::read_untrusted_file(folder / "script.json", 1 << 20);
    if (!text || !*text) return {};
    auto runs = base::json::from_str<std::vector<RunScript>>(**text);
    if (!runs || runs->empty()) return {};
    std::size_t turn = 0;
    if (std::ifstream in(folder / "script.turn"); in) in >> turn;
    std::ofstream(folder / "script.turn") << turn + 1;
    return (*runs)[std::min(turn, runs->size() - 1)];
}

}  // namespace halvern::tools::sim_msiexec

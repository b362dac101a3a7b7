#include "platform/process_query.hpp"

namespace halvern::platform {

std::uint32_t SimProcessQuery::window_process_id(WindowId window) {
    auto it = windows.find(window);
    return it == windows.end() ? 0 : it->second;
}

base::Result<std::uint64_t> SimProcessQuery::open_process(std::uint32_t pid) {
    auto it = processes.find(pid);
    if (it == processes.end()) return base::fail("The parameter is incorrect. (87)");
    if (it->second.open_error) return base::fail(*it->second.open_error);
    ++open_handles;
    return pid;
}

base::Result<std::string> SimProcessQuery::image_path(std::uint64_t process) {
    return processes.at(static_cast<std::uint32_t>(process)).path;
}

base::Result<bool> SimProcessQuery::elevated(std::uint64_t process) {
    return processes.at(static_cast<std::uint32_t>(process)).elevated;
}

std::optional<std::string> SimProcessQuery::close(std::uint64_t) {
    --open_handles;
    return close_error;
}

}  // namespace halvern::platform

#include <algorithm>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace halvern::platform {

std::expected<std::vector<ProcessEntry>, std::string> SimProcessTable::list() {
    std::size_t at = static_cast<std::size_t>(list_calls++);
    if (list_error) return std::unexpected(*list_error);
    if (lists.empty()) return std::vector<ProcessEntry>{};
    return lists[std::min(at, lists.size() - 1)];
}

std::expected<ProcessIdentity, std::string> SimProcessTable::identity(std::uint32_t pid) {
    ++identity_calls;
    auto it = identities.find(pid);
    if (it == identities.end()) return std::unexpected(fmt::format("pid {} not opened: no such process", pid));
    return it->second;
}

std::expected<std::uint32_t, std::string> SimProcessTable::own_session() {
    ++session_calls;
    return session;
}

}  // namespace halvern::platform

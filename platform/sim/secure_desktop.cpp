#include <cstring>

#include "platform/secure_desktop.hpp"

namespace halvern::platform {

namespace {
constexpr std::size_t kEntry = 256;
constexpr std::size_t kNameLength = 0x38, kNameBuffer = 0x40, kSessionId = 0x64;

template <class T>
void put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
}  // namespace

InputDesktopAnswer SimDesktopSystem::input_desktop() {
    if (desktops.empty()) return {};
    InputDesktopAnswer a = desktops.front();
    if (desktops.size() > 1) desktops.pop_front();
    return a;
}

ProcessListAnswer SimDesktopSystem::query_process_list(std::span<std::uint64_t> buffer) {
    ++list_queries;
    const std::size_t size = buffer.size() * 8;
    auto need = static_cast<std::uint32_t>(claimed_need.value_or(static_cast<std::uint32_t>(process_list.size())));
    if (!list_statuses.empty()) {
        std::int32_t s = list_statuses.front();
        list_statuses.pop_front();
        return {s, need, 0};
    }
    if (size < process_list.size() || size < need) return {static_cast<std::int32_t>(0xC0000004u), need, 0};
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
    std::memcpy(bytes, process_list.data(), process_list.size());
    // Name offsets become addresses inside the caller's buffer.
    for (std::size_t at = 0; at + kEntry <= process_list.size();) {
        std::uint64_t ptr = 0;
        std::memcpy(&ptr, bytes + at + kNameBuffer, 8);
        if (ptr != 0 && ptr < process_list.size()) {
            ptr += reinterpret_cast<std::uintptr_t>(bytes);
            std::memcpy(bytes + at + kNameBuffer, &ptr, 8);
        }
        std::uint32_t next = 0;
        std::memcpy(&next, bytes + at, 4);
        if (next == 0) break;
        at += next;
    }
    return {0, need, static_cast<std::uint32_t>(process_list.size())};
}

std::vector<std::uint8_t> sim_process_list(const std::vector<std::pair<std::uint32_t, std::u16string>>& processes) {
    std::size_t names_at = processes.size() * kEntry;
    std::vector<std::uint8_t> b(names_at, 0);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& [session, name] = processes[i];
        std::size_t at = i * kEntry;
        put<std::uint32_t>(b, at, i + 1 < processes.size() ? static_cast<std::uint32_t>(kEntry) : 0);
        put<std::uint16_t>(b, at + kNameLength, static_cast<std::uint16_t>(name.size() * 2));
        put<std::uint64_t>(b, at + kNameBuffer, name.empty() ? 0 : b.size());
        put<std::uint32_t>(b, at + kSessionId, session);
        std::size_t off = b.size();
        b.resize(off + name.size() * 2);
        std::memcpy(b.data() + off, name.data(), name.size() * 2);
    }
    b.resize((b.size() + 7) / 8 * 8);
    return b;
}

}  // namespace halvern::platform

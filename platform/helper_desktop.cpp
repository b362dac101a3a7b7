#include "platform/helper_desktop.hpp"

#include <cstring>

#include <fmt/format.h>

namespace halvern::platform {

namespace {

template <typename T>
void put_bytes(std::span<std::byte> out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

std::uint32_t hresult_of(std::uint32_t win32_code) { return 0x80070000u | (win32_code & 0xFFFFu); }

std::string windows_error_text(const SystemError& error) {
    auto hr = fmt::format("0x{:08X}", hresult_of(error.code));
    if (error.message.empty()) return hr;
    return fmt::format("{} ({})", error.message, hr);
}

void append_process_entry(std::vector<std::byte>& out, std::uint64_t pid,
                          const std::vector<SimDesktopThread>& threads) {
    std::size_t at = out.size();
    out.resize(at + 256 + 80 * threads.size());
    std::span<std::byte> entry(out.data() + at, out.size() - at);
    put_bytes(entry, 4, static_cast<std::uint32_t>(threads.size()));
    put_bytes(entry, 80, pid);
    for (std::size_t i = 0; i < threads.size(); ++i) {
        put_bytes(entry, 256 + 80 * i + 68, threads[i].state);
        put_bytes(entry, 256 + 80 * i + 72, threads[i].wait_reason);
    }
}

std::uint32_t write_integrity_label(std::span<std::byte, kIntegrityBufferSize> buffer, std::uint32_t rid) {
    std::memset(buffer.data(), 0, buffer.size());
    // The label points at the SID right behind it, as the system writes it.
    put_bytes(buffer, 0, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data() + 16)));
    put_bytes(buffer, 8, std::uint32_t{0x20});  // SE_GROUP_INTEGRITY
    buffer[16] = std::byte{1};            // revision
    buffer[17] = std::byte{1};            // one sub-authority
    buffer[23] = std::byte{16};           // the mandatory label authority
    put_bytes(buffer, 24, rid);
    return 28;
}

}  // namespace halvern::platform

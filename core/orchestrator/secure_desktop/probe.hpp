#pragma once
// Which desktop holds the input, and what this Windows session shows of a
// secure one: consent.exe running in it, and whether it is locked.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/state/records/secure_desktop_kind.hpp"
#include "platform/secure_desktop.hpp"

namespace halvern::core::secure_desktop {

struct CallFailure {
    std::string call;
    std::string error;
    friend bool operator==(const CallFailure&, const CallFailure&) = default;
};

struct DesktopReading {
    bool ordinary = false;
    std::string seen;
    std::vector<CallFailure> failures;
};

struct SessionReading {
    std::uint32_t session_id = 0;
    std::uint8_t consent = 2;  // 0 no, 1 yes, 2 unknown
    std::uint8_t locked = 2;
    std::vector<CallFailure> failures;
};

inline constexpr std::size_t kProcessEntryBytes = 256;
inline constexpr std::size_t kFirstListWords = 65'536;
inline constexpr std::size_t kMostListBytes = 67'108'864;

// Walks the process list the system returned (`length` bytes at `data`,
// the names pointed at by address): whether consent.exe runs in `session`,
// or why the list could not be read.
struct ConsentWalk {
    std::uint8_t consent = 0;
    std::optional<std::string> failure;
};
[[nodiscard]] ConsentWalk walk_process_list(const std::uint8_t* data, std::size_t length, std::uint32_t session);

class DesktopProbe {
public:
    explicit DesktopProbe(platform::DesktopSystem& system, std::uint32_t session) : system_(system), session_(session) {}
    [[nodiscard]] DesktopReading probe_input_desktop();
    [[nodiscard]] SessionReading probe_session();
    [[nodiscard]] std::size_t list_buffer_bytes() const { return buffer_.size() * 8; }

private:
    platform::DesktopSystem& system_;
    std::uint32_t session_;
    std::vector<std::uint64_t> buffer_;  // reused across readings; only grows
};

// The kind and the words for a session off the ordinary desktop.
[[nodiscard]] std::pair<SecureDesktopKind, std::string> classify_session(const SessionReading& reading);

}  // namespace halvern::core::secure_desktop

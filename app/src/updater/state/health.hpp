#pragma once
// `health.json`: how a freshly updated version proves itself to the update
// watchdog (health, heartbeat, clean quit). Writers in one process hold
// `health_lock` from their read to their write; readers take no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/src/updater/state/updates_file.hpp"

namespace halvern::app::updater {

inline constexpr const char* kHealthFile = "health.json";

struct Health {
    std::string version;
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> healthy_at_ms;
    std::optional<std::uint64_t> beat_at_ms;
    std::optional<std::uint64_t> quit_at_ms;
    friend bool operator==(const Health&, const Health&) = default;
};

// What a read found: no file, a file that does not read (why), or a record.
struct HealthMissing {
    friend bool operator==(const HealthMissing&, const HealthMissing&) = default;
};
struct HealthUnreadable {
    std::string why;
    friend bool operator==(const HealthUnreadable&, const HealthUnreadable&) = default;
};
using HealthRead = std::variant<HealthMissing, HealthUnreadable, Health>;

[[nodiscard]] std::mutex& health_lock();

[[nodiscard]] HealthRead read_health(const fs::path& dir, UpdatesIo io = {});
[[nodiscard]] std::expected<void, std::string> write_health(const fs::path& dir, const Health& health,
                                                            UpdatesIo io = {});

}  // namespace halvern::app::updater

#pragma once
// viewer_keys.mode: a copy of the trusted-devices switch beside the list, for
// when the list itself cannot be read. Missing or unusable counts as strict;
// it is set to strict before a list with the switch on is written and to
// observe only after a list with the switch off has been.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/admission/viewer_keys/store_refusal.hpp"
#include "core/state/config/disk.hpp"

namespace halvern::core::viewer_keys {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxModeFileBytes = 4096;

struct ModeFileState {
    enum class Kind { Missing, Unusable, Strict, Observe };
    Kind kind = Kind::Missing;
    std::string reason;  // unusable only

    [[nodiscard]] static ModeFileState strict() { return {Kind::Strict, {}}; }
    [[nodiscard]] static ModeFileState observe() { return {Kind::Observe, {}}; }
    [[nodiscard]] static ModeFileState of(bool trusted_devices_mode) {
        return trusted_devices_mode ? strict() : observe();
    }
    // Whether it holds exactly this switch (missing and unusable hold none).
    [[nodiscard]] bool holds(bool trusted_devices_mode) const {
        return kind == (trusted_devices_mode ? Kind::Strict : Kind::Observe);
    }
    friend bool operator==(const ModeFileState&, const ModeFileState&) = default;
};

// The mode file beside a list file.
[[nodiscard]] fs::path mode_file_path(const fs::path& list_path);

// The state of a mode file's text.
[[nodiscard]] ModeFileState mode_file_state_of(std::string_view bytes);
[[nodiscard]] ModeFileState read_mode_file(const fs::path& list_path, platform::FileSystem& files);
// "missing", "unusable ({})", "strict", "observe".
[[nodiscard]] std::string mode_file_state_text(const ModeFileState& state);
// The file's exact text for a switch (41 or 42 bytes).
[[nodiscard]] std::string mode_file_text(bool trusted_devices_mode);
[[nodiscard]] base::Result<void> write_mode_file(const fs::path& list_path, bool trusted_devices_mode,
                                                 const Disk& disk);

// The steps around a list write; run with the write lock held.
[[nodiscard]] std::expected<void, StoreRefusal> mode_file_strict_first(const fs::path& list_path,
                                                                       const ModeFileState& before, bool new_switch,
                                                                       bool turns_on, std::string_view change,
                                                                       const Disk& disk);
void mode_file_observe_after(const fs::path& list_path, const ModeFileState& before, bool new_switch,
                             std::string_view change, const Disk& disk);

}  // namespace halvern::core::viewer_keys

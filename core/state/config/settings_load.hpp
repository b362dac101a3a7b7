#pragma once
// The settings load at start: read config.json (or create it for a new
// device) and bring the stored values into line, saving after each repair.
// A file that reads from the disk but is no settings record (a device id not
// of a device id's form included) is kept beside it as
// "config.json.damaged-{ms}" and replaced by a record that starts the
// program; one that cannot be read at all is never replaced. The device id
// is kept wherever it is found whole: the file, then another record of the
// PC's; only with neither is it new. A launch that may be handed to a
// running instance changes no file: what it repaired in memory, the setting
// aside included, is saved once it is the instance (`platform/instance_gate`).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/state/config/disk.hpp"
#include "core/state/config/settings.hpp"
#include "platform/env.hpp"

namespace halvern::core::config {

// Another record of the PC's that names its device id, asked only when
// config.json is gone or holds none of a device id's form: the id and the
// record's file name, or none. It runs before logging is up, so it logs
// nothing.
struct RecordedDeviceId {
    std::string device_id;
    std::string record;
};
using DeviceIdElsewhere = std::function<std::optional<RecordedDeviceId>()>;

// The settings record for this run, from `data_dir`/config.json.
[[nodiscard]] base::Result<Config> load_config(const std::filesystem::path& data_dir, const Disk& disk = Disk::system(),
                                               const platform::Environment& env = platform::system_environment(),
                                               const DeviceIdElsewhere& elsewhere = {});

// The device id a damaged settings text still holds whole: the top-level
// "device_id" member read before the point where the text stops reading,
// when it is a device id's form. None otherwise.
[[nodiscard]] std::optional<std::string> device_id_before_damage(std::string_view text);

// The warning that config.json was set aside, for a record that says so;
// the load logs it before logging is up, so start-up repeats it after.
void report_settings_set_aside(const Config& config);

// The warning that config.json was missing and written again with the
// device id another record holds, for a record that says so; logged after
// logging is up, as the one above.
void report_settings_recreated(const Config& config);

// Why the stored server address is replaced, or nothing when it is the
// production address.
[[nodiscard]] std::optional<std::string_view> server_address_replacement(std::string_view stored);

}  // namespace halvern::core::config

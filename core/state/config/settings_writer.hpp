#pragma once
// Saving the settings: always the whole record, through the safe writer.

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "core/state/config/disk.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::core::config {

// Writes `serialize_config(config)` as the whole new content of `path`.
// Never changes the record; a failure comes back with its chain of causes.
[[nodiscard]] base::Result<void> write_config(const Config& config, const std::filesystem::path& path,
                                              const Disk& disk = Disk::system());

enum class ConfigSave {
    Replaced,  // the file was replaced whole
    InPlace,   // the replace failed and the file was written over in place
    NoFile,    // the record has no file; nothing was written
};

// For settings that must not be lost (the pause): the safe write, and when
// another program holds the file so that it cannot be replaced, the same
// text written over the file in place. The file is only cut once a whole
// copy of the text is on the disk beside it; the copy stays until the
// in-place write is done, so that a crash in the middle can be repaired at
// the next start. Every other failure of the safe write (a full disk above
// all) leaves the file untouched and comes back as it is.
[[nodiscard]] base::Result<ConfigSave> overwrite_config_in_place(const Config& config,
                                                                 const std::optional<std::filesystem::path>& path,
                                                                 const Disk& disk = Disk::system());

// Where that whole copy stands: ".{name}.in-place" beside the file.
[[nodiscard]] std::filesystem::path in_place_copy_path(const std::filesystem::path& path);

}  // namespace halvern::core::config

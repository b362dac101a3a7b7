/*
 * Reads the small file beside the list into one of four states, and moves it around a list write
 * so that a crash or failure between the two leans towards strict. The state that read_mode_file
 * gives is what both write steps expect as `before`. For a given new switch at most one of them
 * acts: mode_file_strict_first when it is on, mode_file_observe_after when it is off. Nothing is
 * cached here, so a `before` taken ahead of another write is out of date.
 */
#include "core/admission/viewer_keys/mode_file.hpp"

#include <fmt/format.h>

#include "base/json/decode.hpp"
#include "base/log/log.hpp"
#include "core/admission/viewer_keys/list_file.hpp"
#include "core/admission/viewer_keys/store_log.hpp"
#include "core/state/config/safe_writer.hpp"
#include "platform/refused_record.hpp"

namespace halvern::core::viewer_keys {

namespace {

struct ModeFile {
    std::uint32_t version = 0;
    bool trusted_devices_mode = true;
};

// The unnamed pointer is never read; its type alone picks this overload. The table is built once
// and never freed, so it stays valid even while other statics are being destroyed.
const base::json::Fields<ModeFile>& json_fields(const ModeFile*) {
    static const auto* f = new base::json::Fields<ModeFile>(
        "struct ModeFile",
        {base::json::req<&ModeFile::version>("version"),
         base::json::req<&ModeFile::trusted_devices_mode>("trusted_devices_mode")},
        false, base::json::Unknown::Refuse);
    return *f;
}

ModeFileState unusable(std::string reason) { return {ModeFileState::Kind::Unusable, std::move(reason)}; }

}  // namespace

// Only the directory of the list path counts: `/a/keys.json` gives `/a/viewer_keys.mode`. Two
// lists in one directory would therefore share a mode file.
fs::path mode_file_path(const fs::path& list_path) { return list_path.parent_path() / "viewer_keys.mode"; }

ModeFileState mode_file_state_of(std::string_view bytes) {
    // Exactly 4096 bytes still go to the parser; 4097 do not.
    if (bytes.size() > kMaxModeFileBytes) return unusable(fmt::format("more than {} bytes", kMaxModeFileBytes));
    auto file = base::json::from_str<ModeFile>(bytes);
    if (!file) return unusable(describe_json_error(file.error()));
    // The switch is ignored under any other version, so a version 2 file reads as unusable even
    // when its switch parsed.
    if (file->version != 1) return unusable(fmt::format("version {}", file->version));
    return ModeFileState::of(file->trusted_devices_mode);
}

ModeFileState read_mode_file(const fs::path& list_path, platform::FileSystem& files) {
    const fs::path path = mode_file_path(list_path);
    clear_on_first_read(path, files);
    // One byte over the limit is asked for, so an oversized file arrives as 4097 bytes and is
    // refused. Reading just 4096 would hide the excess, and the cut text could pass for a whole
    // file.
    auto bytes = files.read_at_most(path, kMaxModeFileBytes + 1);
    if (!bytes) {
        // A default state is Missing, which keeps a file that was never there apart from one that
        // could not be opened.
        if (bytes.error().kind == platform::FileErrorKind::NotFound) return {};
        // What is no file of this user's there goes as a name: a missing
        // mode file reads as strict, as an unusable one does.
        platform::remove_refused_record(files, path, bytes.error(), kStoreTarget, "viewer keys");
        return unusable(fmt::format("open: {}", bytes.error().display()));
    }
    return mode_file_state_of(*bytes);
}

std::string mode_file_state_text(const ModeFileState& state) {
    switch (state.kind) {
        case ModeFileState::Kind::Missing: return "missing";
        case ModeFileState::Kind::Unusable: return fmt::format("unusable ({})", state.reason);
        case ModeFileState::Kind::Strict: return "strict";
        case ModeFileState::Kind::Observe: return "observe";
    }
    return "missing";
}

std::string mode_file_text(bool trusted_devices_mode) {
    // Doubled braces are fmt's escape for single ones. The text must keep to the members
    // json_fields accepts and to version 1, or the next read calls it unusable.
    return fmt::format(R"({{"version":1,"trusted_devices_mode":{}}})", trusted_devices_mode ? "true" : "false");
}

base::Result<void> write_mode_file(const fs::path& list_path, bool trusted_devices_mode, const Disk& disk) {
    return config::write_file_replacing(mode_file_path(list_path), mode_file_text(trusted_devices_mode), disk);
}

std::expected<void, StoreRefusal> mode_file_strict_first(const fs::path& list_path, const ModeFileState& before,
                                                         bool new_switch, bool turns_on, std::string_view change,
                                                         const Disk& disk) {
    // A missing file is written too, although it already counts as strict; only one that says
    // strict is left alone.
    if (!new_switch || before.kind == ModeFileState::Kind::Strict) return {};
    const std::string was = mode_file_state_text(before);
    auto written = write_mode_file(list_path, true, disk);
    if (written) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: mode file set to strict before the list", {"change", change},
                   {"was", was});
        return {};
    }
    const std::string write_error = written.error().display();
    // Removal is the fallback because it reaches the same meaning: an old observe file that cannot
    // be overwritten but can be deleted ends up missing, hence strict.
    auto removed = disk.files->remove(mode_file_path(list_path));
    if (removed) {
        HLOG_WARN(kStoreTarget,
                  fmt::format("viewer keys: mode file not written ({}); removed instead (a missing one reads as strict)",
                              write_error),
                  {"change", change});
        return {};
    }
    if (removed.error().kind == platform::FileErrorKind::NotFound) {
        HLOG_WARN(kStoreTarget, fmt::format("viewer keys: mode file not written ({}); there is none (reads as strict)", write_error),
                  {"change", change});
        return {};
    }
    const std::string remove_error = removed.error().display();
    // The old file may still say observe here. Saving a list that turns the switch on would leave
    // the two in conflict, so the refusal must reach the caller before the list is written.
    if (turns_on) {
        HLOG_WARN(kStoreTarget,
                  fmt::format("viewer keys: not saved: the mode file can be neither set to strict ({}) nor removed "
                              "({}); nothing changed",
                              write_error, remove_error),
                  {"change", change}, {"was", was});
        return std::unexpected(StoreRefusal::write(fmt::format("mode file: {}", write_error)));
    }
    HLOG_WARN(kStoreTarget,
              fmt::format("viewer keys: the mode file can be neither set to strict ({}) nor removed ({}); the list is "
                          "saved all the same (the change does not turn the switch on); tried again at the next write "
                          "or open",
                          write_error, remove_error),
              {"change", change}, {"was", was});
    return {};
}

void mode_file_observe_after(const fs::path& list_path, const ModeFileState& before, bool new_switch,
                             std::string_view change, const Disk& disk) {
    // With the switch on there is nothing to loosen. This step returns nothing because the list is
    // already saved, so a failure can only be logged.
    if (new_switch || before.kind == ModeFileState::Kind::Observe) return;
    const std::string was = mode_file_state_text(before);
    auto written = write_mode_file(list_path, false, disk);
    if (written) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: mode file set to observe after the list", {"change", change},
                   {"was", was});
        return;
    }
    HLOG_WARN(kStoreTarget,
              fmt::format("viewer keys: the list is saved, the mode file not set to observe ({}); a damaged list "
                          "would be strict until the next write or open",
                          written.error().display()),
              {"change", change}, {"was", was});
}

}  // namespace halvern::core::viewer_keys

#pragma once
// A viewer key store over real files in a temporary folder, opened as at
// start-up, with the file jobs run and their outcomes taken as the
// orchestrator's job-result handler takes them.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/admission/viewer_keys/store/changes.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::viewer_keys::testing {

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct OnDisk {
    platform::TempDir tmp;
    platform::FaultyFiles files;
    base::ManualClock clock;
    Disk disk{&files, &base::system_random(), &clock, [this](base::Duration d) { clock.advance(d); }};
    fs::path list_path = tmp.path() / "viewer_keys.json";
    fs::path backup_path = tmp.path() / "viewer_keys.json.bak";
    ViewerKeyStore store = build_store(list_path, backup_path);

    void open() { open_store(store, probe_backup(list_path, backup_path, disk)); }

    // Writes `list` as the primary, the one before it becoming the backup.
    void seed(const KeyList& list) {
        std::optional<std::string> base;
        if (fs::exists(list_path)) base = slurp(list_path);
        auto w = write_list(list_path, backup_path, list, base, list.trusted_devices_mode, "seed", disk);
        ASSERT_TRUE(w) << w.error().display();
    }

    template <class Context>
    JobOutcome<Context> land(StoreChange change, Context context) {
        std::uint64_t number = change.change_number;
        auto outcome = run_change_job(std::move(change), std::move(context), disk);
        end_change(store, number, outcome.installed() ? "installed" : "abandoned", "test");
        if (auto* done = outcome.installed()) install_change(store, done->list, done->bytes, done->what, 1'000);
        return outcome;
    }
    JobOutcome<NoContext> land(StageResult staged) {
        StoreChange* change = staged.change();
        EXPECT_NE(change, nullptr);
        return land(std::move(*change), NoContext{});
    }

    KeyList on_disk() {
        auto read = load_viewer_keys_file(list_path, platform::real_files());
        auto* loaded = std::get_if<ListLoad::Loaded>(&read.outcome);
        EXPECT_NE(loaded, nullptr);
        return loaded ? loaded->list : KeyList{};
    }
};

}  // namespace halvern::core::viewer_keys::testing

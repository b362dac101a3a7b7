#include "app/src/window/game_only/game_picker.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "platform/testing/sim_window.hpp"

namespace halvern::app::game_only {
namespace {

using platform::testing::sim_window;
constexpr std::uint32_t kOwn = 900;

struct Driver final : DriverCells {
    bool failed = false;
    std::optional<fakerinput_setup::DriverState> state;
    bool check_failed() const override { return failed; }
    std::optional<fakerinput_setup::DriverState> last_state() const override { return state; }
};

struct Processes final : ProcessInfo {
    std::map<platform::WindowId, ElevationAnswer> answers;
    int asked = 0;
    ElevationAnswer window_process_info(platform::WindowId w) override {
        ++asked;
        auto it = answers.find(w);
        return it == answers.end() ? ElevationAnswer{} : it->second;
    }
};

class Picker : public ::testing::Test {
protected:
    Picker() {
        sim_.names = {{1, "b.exe"}, {2, "a.exe"}, {3, "x.exe"}, {kOwn, "halvern.exe"}};
        sim_.paths = {{1, std::string("C:\\b.exe")}, {2, std::string("C:\\a.exe")}};  // 3 unreadable
        sim_.windows = {sim_window(10, 1, "B", "b window"), sim_window(11, 2, "A", "b"),
                        sim_window(12, 2, "A", "A"),             sim_window(13, 3, "X", "x"),
                        sim_window(14, kOwn, "H", "h"),          sim_window(15, 1, "Progman", "desk"),
                        sim_window(16, 1, "T", "tool"),          sim_window(17, 1, "O", "owned"),
                        sim_window(18, 1, "C", "cloaked"),       sim_window(19, 1, "E", "  "),
                        sim_window(20, 1, "E", ""),              sim_window(21, 1, "Hidden", "hidden")};
        sim_.windows[6].tool = true;
        sim_.windows[7].owned = true;
        sim_.windows[8].cloaked = true;
        sim_.windows[9].bounds = platform::WindowRect{0, 0, 320, 240};  // 76,800: listed
        sim_.windows[10].bounds = platform::WindowRect{0, 0, 320, 239};
        sim_.windows[11].visible = false;
    }
    base::Result<std::vector<GamePickerEntry>> list() { return list_game_windows({sim_, driver_, processes_, kOwn}); }

    platform::SimWindowSystem sim_;
    Driver driver_;
    Processes processes_;
};

TEST_F(Picker, ListsChoosableWindowsSortedByExeThenTitle) {
    log::ScopedCapture logs;
    auto entries = list();
    ASSERT_TRUE(entries);
    std::vector<platform::WindowId> ids;
    for (const auto& e : *entries) ids.push_back(e.hwnd);
    // a.exe: "A" before "b" (both lower-cased); then b.exe by title, the blank one first.
    EXPECT_EQ(ids, (std::vector<platform::WindowId>{12, 11, 19, 10}));
    EXPECT_EQ(logs->find("halvern_capture::game", "game picker: windows listed")[0].field_text("left_out_unreadable"),
              "1");
    EXPECT_EQ(picker_reply({(*entries)[0]}),
              R"([{"exe_path":"C:\\a.exe","exe_name":"a.exe","window_class":"A","title":"A","needs_driver":false}])");
    EXPECT_EQ(processes_.asked, 0);  // the driver was never read: no labels, no process looked at
    EXPECT_EQ(logs->count("game picker: «Нужен драйвер» decided (the driver is not known to be missing: no labels, no "
                          "process looked at)"),
              1u);
}

TEST_F(Picker, LabelsElevatedWindowsOnlyWhenTheDriverIsMissing) {
    processes_.answers[12] = {true, false};
    processes_.answers[11] = {base::fail("OpenProcess: permission denied"), false};
    processes_.answers[10] = {true, true};  // this agent runs elevated itself
    struct Row {
        bool failed;
        std::optional<fakerinput_setup::DriverState> state;
        bool labels;
    };
    for (Row row : {Row{false, fakerinput_setup::DriverState::NotInstalled, true}, Row{false, fakerinput_setup::DriverState::Broken, true},
                    Row{false, fakerinput_setup::DriverState::Installed, false}, Row{true, fakerinput_setup::DriverState::NotInstalled, false},
                    Row{false, std::nullopt, false}}) {
        driver_.failed = row.failed;
        driver_.state = row.state;
        auto entries = list();
        ASSERT_TRUE(entries);
        int labelled = 0;
        for (const auto& e : *entries) labelled += e.needs_driver;
        EXPECT_EQ(labelled, row.labels ? 1 : 0);
        if (row.labels) {
            EXPECT_TRUE((*entries)[0].needs_driver);
        }
    }
}

TEST_F(Picker, AFailedSnapshotFailsTheCommand) {
    log::ScopedCapture logs;
    sim_.snapshot_failure = base::Error("opendir(/proc): Permission denied");
    auto entries = list();
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().display(), "opendir(/proc): Permission denied");
    EXPECT_EQ(logs->count("game picker: windows not listed: opendir(/proc): Permission denied"), 1u);
}

}  // namespace
}  // namespace halvern::app::game_only

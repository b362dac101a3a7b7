// The autostart entry in a real XDG autostart folder whose path, like the
// program's, holds "$", "`", "\" and "%": written, checked like with like,
// adopted from the switched-off mark, removed, and the former name's file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/src/owner/autostart/autostart.hpp"
#include "app/src/owner/autostart/entry.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/autostart_entry.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::autostart {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

struct XdgRig {
    log::ScopedCapture cap{log::Level::Debug};
    platform::TempDir dir;
    fs::path config = dir.path() / "cfg $HOME `id` \\n %u";
    fs::path folder = config / "autostart";
    fs::path file = folder / "halvern.desktop";
    fs::path exe = dir.path() / "bin $PATH `x` \\t %f" / "halvern_app";
    platform::FakeEnvironment env{{"XDG_CONFIG_HOME", config.string()}};
    std::unique_ptr<reg::Hive> hive = reg::user_hive(env);
    core::agent::SharedSettings settings;
    core::agent_events::QueueSlot slot;
    core::agent_events::QueueHandle queue = std::make_shared<core::agent_events::AgentEventQueue>(
        std::nullopt, core::agent_events::QueueOptions{});

    explicit XdgRig(bool want) {
        fs::create_directories(config);
        settings.settings.config.autostart = want;
        settings.settings.path = dir.path() / "config.json";
        core::agent_events::install_agent_event_queue(queue, slot);
    }
    AutostartSeams seams() {
        AutostartSeams s;
        s.hive = hive.get();
        s.exe_path = [this] { return base::Result<fs::path>(exe); };
        s.events = &slot;
        return s;
    }
    void check() {
        cap->clear();
        check_autostart_at_startup(settings, seams());
    }
    std::string action() {
        auto line = cap->find(kTarget, "autostart: startup check");
        return line.empty() ? "-" : line.back().field_text("action");
    }
    std::string approval() {
        auto line = cap->find(kTarget, "autostart: startup check");
        return line.empty() ? "-" : line.back().field_text("approval");
    }
    void write(const std::string& text) { platform::write_text(file, text); }
    void add_line(const std::string& line) { write(platform::read_text(file) + line + "\n"); }
};

TEST(AutostartXdg, TheEntryIsWrittenInExecFormAndReadBackAsTheSameCommand) {
    XdgRig rig(false);
    EXPECT_EQ(apply_autostart(rig.settings, true, "Settings", rig.seams()), std::nullopt);
    ASSERT_TRUE(fs::is_regular_file(rig.file));
    EXPECT_EQ(mode_of(rig.folder), 0700u);
    EXPECT_EQ(mode_of(rig.file), 0600u);
    const std::string text = platform::read_text(rig.file);
    // In the quotes "$", "`" and "\" are escaped and "%" doubled; the string
    // escapes of the file then double each backslash.
    const std::string exec_form = "\"" + (rig.dir.path() / "").string() +
                                  "bin \\$PATH \\`x\\` \\\\t %%f/halvern_app\" --autostart";
    std::string in_file;
    for (char c : exec_form) in_file += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(text.find("\nExec=" + in_file + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-GNOME-Autostart-enabled"), std::string::npos);
    EXPECT_EQ(platform::autostart_command(rig.exe.string()), exec_form);

    rig.settings.settings.config.autostart = true;
    rig.check();
    EXPECT_EQ(rig.action(), R"(Keep { why: "the entry starts this exe" })");
    EXPECT_EQ(rig.approval(), "no record");

    EXPECT_EQ(apply_autostart(rig.settings, false, "Settings", rig.seams()), std::nullopt);
    EXPECT_FALSE(fs::exists(rig.file));
    EXPECT_EQ(rig.cap->count("autostart off: entry removed"), 1u);
}

TEST(AutostartXdg, TheSwitchedOffMarkIsAdoptedEitherWay) {
    for (const char* mark : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(mark);
        XdgRig rig(true);
        ASSERT_EQ(apply_autostart(rig.settings, true, "Settings", rig.seams()), std::nullopt);
        rig.add_line(mark);
        rig.check();
        EXPECT_EQ(rig.approval(), "disabled");
        EXPECT_TRUE(rig.action().starts_with("AdoptDisabled { old: Some(")) << rig.action();
        EXPECT_FALSE(rig.settings.settings.config.autostart);
        EXPECT_NE(platform::read_text(rig.dir.path() / "config.json").find("\"autostart\": false"), std::string::npos);
        EXPECT_FALSE(fs::exists(rig.file));
        std::lock_guard lock(rig.queue->mutex);
        ASSERT_EQ(rig.queue->events.size(), 1u);
    }
}

TEST(AutostartXdg, ARewriteKeepsTheMarksAndTheRecordIsRemovedAlone) {
    XdgRig rig(true);
    fs::create_directories(rig.folder);
    rig.write("[Desktop Entry]\nType=Application\nName=Halvern\nComment=kept\nExec=/old/halvern_app\n"
              "X-GNOME-Autostart-enabled=true\n[Desktop Action x]\nHidden=true\n");
    rig.check();
    EXPECT_EQ(rig.approval(), "enabled");
    EXPECT_TRUE(rig.action().starts_with("Write { old: Some(\"/old/halvern_app\"), clear_record: false }"))
        << rig.action();
    std::string text = platform::read_text(rig.file);
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("/old/"), std::string::npos);

    rig.add_line("Comment=after");
    remove_startup_record(*rig.hive, "a test");
    text = platform::read_text(rig.file);
    EXPECT_EQ(text.find("X-GNOME-Autostart-enabled"), std::string::npos) << text;
    EXPECT_NE(text.find("Comment=after"), std::string::npos);
    auto removed = rig.cap->find(kTarget, "Task Manager's startup record for «Halvern» removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].field_text("was"), "enabled");
    remove_startup_record(*rig.hive, "again");
    EXPECT_EQ(rig.cap->count("no Task Manager startup record for «Halvern»"), 1u);

    // A mark of another value is its text, not a record this build reads.
    rig.add_line("X-GNOME-Autostart-enabled=maybe");
    rig.check();
    EXPECT_EQ(rig.approval(), "unreadable");
    auto warned = rig.cap->find(kTarget, "Task Manager's startup record for «Halvern» is not one this build can read; "
                                         "counted as not disabled");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("binary"), "false");
}

TEST(AutostartXdg, AFileThatIsNoEntryIsUnreadableAndAMissingFolderIsNoKey) {
    {
        XdgRig rig(false);
        rig.check();
        EXPECT_EQ(rig.action(), R"(Keep { why: "autostart is off and there is no entry" })");
        EXPECT_FALSE(fs::exists(rig.folder));
    }
    struct Row {
        const char* name;
        std::function<void(XdgRig&)> make;
        const char* why;
    };
    const Row rows[] = {
        {"a link", [](XdgRig& r) {
             platform::write_text(r.dir.path() / "target.desktop", "[Desktop Entry]\nExec=/x\n");
             fs::create_symlink(r.dir.path() / "target.desktop", r.file);
         }, "is not a regular file"},
        {"over 64 KiB", [](XdgRig& r) { r.write("[Desktop Entry]\nExec=/x\n#" + std::string(70000, 'x') + "\n"); },
         "is over 64 KiB"},
        {"not UTF-8", [](XdgRig& r) { r.write("[Desktop Entry]\nExec=/x\xff\n"); }, "is not UTF-8"},
        {"no Exec", [](XdgRig& r) { r.write("[Desktop Entry]\nName=Halvern\n[Other]\nExec=/x\n"); }, "has no Exec line"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        XdgRig rig(false);
        fs::create_directories(rig.folder);
        row.make(rig);
        rig.check();
        EXPECT_EQ(rig.action(), "Remove { old: None }");
        auto warned = rig.cap->containing("autostart entry «Halvern» not read: ");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].message.find(row.why), std::string::npos) << warned[0].message;
        EXPECT_FALSE(fs::exists(fs::symlink_status(rig.file)));
        // A link goes, never what it points at.
        EXPECT_EQ(fs::exists(rig.dir.path() / "target.desktop"), std::string_view(row.name) == "a link");
    }
    XdgRig rig(true);
    EXPECT_FALSE(fs::exists(rig.folder));
    rig.check();
    EXPECT_EQ(rig.action(), "Write { old: None, clear_record: false }");
    EXPECT_TRUE(fs::is_regular_file(rig.file));
}

TEST(AutostartXdg, TheFormerNamesFileGoesWhenItStartsAFormerBuild) {
    XdgRig rig(true);
    fs::create_directories(rig.folder);
    platform::write_text(rig.folder / "vantrel.desktop",
                         "[Desktop Entry]\nExec=\"/opt/Vantrel/vantrel.exe\" --autostart\nHidden=true\n");
    rig.check();
    EXPECT_FALSE(fs::exists(rig.folder / "vantrel.desktop"));
    auto removed = rig.cap->find("halvern_app_lib::autostart::legacy",
                                 "legacy autostart entry «Vantrel» removed; the «Halvern» entry follows config.json");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].field_text("command"), "\"/opt/Vantrel/vantrel.exe\" --autostart");

    platform::write_text(rig.folder / "vantrel.desktop", "[Desktop Entry]\nExec=/opt/x/myvantrel.exe\n");
    rig.check();
    EXPECT_TRUE(fs::exists(rig.folder / "vantrel.desktop"));
    EXPECT_EQ(rig.cap->count("autostart entry «Vantrel» points at something else; left alone"), 1u);
}

}  // namespace
}  // namespace halvern::app::autostart

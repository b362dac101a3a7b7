// The autostart entry on the scripted registry: the start-up check's
// decision from each setting, record and entry, what it leaves behind, the
// former name's entry and the owner's switch.

#include <gtest/gtest.h>

#include "app/src/owner/autostart/autostart.hpp"
#include "app/src/owner/autostart/entry.hpp"
#include "app/src/owner/autostart/legacy.hpp"
#include "base/log/capture_sink.hpp"
#include "base/quote.hpp"
#include "platform/autostart_entry.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::autostart {
namespace {

namespace reg = platform::registry;
namespace events = core::agent_events;

const std::string kRun(platform::kRunKeyPath);
const std::string kApproved(platform::kStartupApprovedKeyPath);
const std::string kExe = "C:\\Users\\Ann\\AppData\\Local\\Halvern\\halvern.exe";
const std::string kCommand = "\"" + kExe + "\" --autostart";

reg::RawValue sz(std::string_view text) { return reg::text_value(text); }
reg::RawValue binary(std::vector<std::uint8_t> bytes) { return {reg::kRegBinary, std::move(bytes)}; }
reg::RawValue switched_off() { return binary({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
reg::RawValue switched_on() { return binary({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }

struct Rig {
    log::ScopedCapture cap{log::Level::Debug};
    platform::TempDir dir;
    core::agent::SharedSettings settings;
    reg::SimHive hive;
    base::ManualClock clock{1'700'000'000'000};
    events::QueueSlot slot;
    events::QueueHandle queue = std::make_shared<events::AgentEventQueue>(
        std::nullopt, events::QueueOptions{nullptr, &clock, {}});
    std::string exe = kExe;

    explicit Rig(bool want) {
        settings.settings.config.autostart = want;
        settings.settings.path = dir.path() / "config.json";
        events::install_agent_event_queue(queue, slot);
    }

    AutostartSeams seams() {
        AutostartSeams s;
        s.hive = &hive;
        s.exe_path = [this] { return base::Result<std::filesystem::path>(std::filesystem::path(exe)); };
        s.command_form = [](std::string_view p) { return "\"" + std::string(p) + "\" --autostart"; };
        s.clock = &clock;
        s.events = &slot;
        return s;
    }
    void check() { check_autostart_at_startup(settings, seams()); }

    bool want() {
        std::lock_guard lock(settings.mutex);
        return settings.settings.config.autostart;
    }
    std::string saved() {
        auto file = dir.path() / "config.json";
        return std::filesystem::exists(file) ? platform::read_text(file) : std::string();
    }
    // The autostart flags recorded as agent events, oldest first.
    std::vector<bool> recorded() {
        std::vector<bool> out;
        std::lock_guard lock(queue->mutex);
        for (const auto& stored : queue->events) {
            const auto& changed = std::get<events::PcSettingChanged>(stored.event.kind);
            EXPECT_EQ(changed.key, events::PcSettingKey::Autostart);
            out.push_back(std::get<bool>(changed.value));
        }
        return out;
    }
    std::string checked(std::string_view field) {
        auto line = cap->find(kTarget, "autostart: startup check");
        return line.size() == 1 ? line[0].field_text(field) : "<" + std::to_string(line.size()) + " check lines>";
    }
};

TEST(AutostartCheck, TheDecisionFromTheSettingTheRecordAndTheEntry) {
    struct Row {
        const char* name;
        bool want;
        std::optional<reg::RawValue> entry;   // none: the Run key is missing
        std::optional<reg::RawValue> record;  // none: no StartupApproved key
        std::string action;
        std::optional<reg::RawValue> entry_after;
        bool record_after;
        bool want_after;
        std::vector<bool> recorded;
        std::string approval = "no record";
    };
    const auto expand = [](std::string_view t) { return reg::text_value(t, reg::kRegExpandSz); };
    std::vector<std::uint8_t> lone_surrogate = {'a', 0, 0x00, 0xD8, 'b', 0, 0, 0};
    const Row rows[] = {
        {"off, no entry", false, std::nullopt, std::nullopt,
         R"(Keep { why: "autostart is off and there is no entry" })", std::nullopt, false, false, {}},
        {"off, an entry", false, sz(kCommand), switched_on(), "Remove { old: Some(" + base::quoted(kCommand) + ") }",
         std::nullopt, false, false, {}, "enabled"},
        {"off, a DWORD entry", false, reg::RawValue{reg::kRegDword, {1, 0, 0, 0}}, std::nullopt,
         "Remove { old: None }", std::nullopt, false, false, {}},
        {"on, a stale disabled record and no entry", true, std::nullopt, switched_off(),
         "Write { old: None, clear_record: true }", sz(kCommand), false, true, {}, "disabled"},
        {"on, switched off in Task Manager", true, sz(kCommand), switched_off(),
         "AdoptDisabled { old: Some(" + base::quoted(kCommand) + ") }", std::nullopt, false, false, {false},
         "disabled"},
        {"on, switched off, the entry unreadable", true, binary({1, 2}), switched_off(), "AdoptDisabled { old: None }",
         std::nullopt, false, false, {false}, "disabled"},
        {"on, no entry", true, std::nullopt, std::nullopt, "Write { old: None, clear_record: false }", sz(kCommand),
         false, true, {}},
        {"on, a REG_BINARY entry", true, binary({1, 2, 3}), std::nullopt, "Write { old: None, clear_record: false }",
         sz(kCommand), false, true, {}},
        {"on, the same command in other letter case", true, sz("\"c:\\users\\ann\\appdata\\local\\HALVERN\\HALVERN.EXE\" --autostart"),
         switched_on(), R"(Keep { why: "the entry starts this exe" })",
         sz("\"c:\\users\\ann\\appdata\\local\\HALVERN\\HALVERN.EXE\" --autostart"), true, true, {}, "enabled"},
        {"on, without the quotes", true, sz(kExe + " --autostart"), std::nullopt,
         "Write { old: Some(" + base::quoted(kExe + " --autostart") + "), clear_record: false }", sz(kCommand), false,
         true, {}},
        {"on, other arguments", true, sz(kCommand + " --hidden"), std::nullopt,
         "Write { old: Some(" + base::quoted(kCommand + " --hidden") + "), clear_record: false }", sz(kCommand),
         false, true, {}},
        {"on, an environment reference", true, expand("\"%LOCALAPPDATA%\\Halvern\\halvern.exe\" --autostart"),
         std::nullopt, "Write { old: Some(\"\\\"%LOCALAPPDATA%\\\\Halvern\\\\halvern.exe\\\" --autostart\"), clear_record: false }",
         sz(kCommand), false, true, {}},
        {"on, a list value", true, reg::RawValue{reg::kRegMultiSz, reg::utf16le_bytes(std::string("a\0b", 3))},
         std::nullopt, "Write { old: Some(\"a\\nb\"), clear_record: false }", sz(kCommand), false, true, {}},
        {"on, an unpaired surrogate", true, reg::RawValue{reg::kRegSz, lone_surrogate}, std::nullopt,
         "Write { old: Some(\"a\xEF\xBF\xBD" "b\"), clear_record: false }", sz(kCommand), false, true, {}},
        {"on, a record of three bytes", true, sz(kCommand), binary({3, 0, 0}),
         R"(Keep { why: "the entry starts this exe" })", sz(kCommand), true, true, {}, "unreadable"},
        {"on, a DWORD record", true, sz(kCommand), reg::RawValue{reg::kRegDword, {3, 0, 0, 0}},
         R"(Keep { why: "the entry starts this exe" })", sz(kCommand), true, true, {}, "unreadable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(row.want);
        if (row.entry) rig.hive.keys[kRun]["Halvern"] = *row.entry;
        if (row.record) rig.hive.keys[kApproved]["Halvern"] = *row.record;
        rig.check();
        EXPECT_EQ(rig.checked("action"), row.action);
        EXPECT_EQ(rig.checked("approval"), row.approval);
        EXPECT_EQ(rig.checked("expected"), kCommand);
        EXPECT_EQ(rig.checked("record"), row.record ? hex_bytes(row.record->bytes) : "-");
        EXPECT_EQ(rig.hive.value(kRun, "Halvern"), row.entry_after);
        EXPECT_EQ(rig.hive.value(kApproved, "Halvern").has_value(), row.record_after);
        EXPECT_EQ(rig.want(), row.want_after);
        EXPECT_EQ(rig.recorded(), row.recorded);
        const bool adopted = row.action.starts_with("AdoptDisabled");
        EXPECT_EQ(rig.saved().find("\"autostart\": false") != std::string::npos, adopted);
        if (row.approval == "unreadable") {
            auto warned = rig.cap->find(kTarget, "Task Manager's startup record for «Halvern» is not one this build "
                                                 "can read; counted as not disabled");
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].field_text("binary"), row.record->type == reg::kRegBinary ? "true" : "false");
        }
    }
}

TEST(AutostartCheck, AnEntryNotReadAsTextIsRemovedAllTheSameWithItsReadError) {
    Rig rig(false);
    rig.hive.keys[kRun]["Halvern"] = reg::RawValue{reg::kRegDword, {1, 0, 0, 0}};
    rig.check();
    auto removed = rig.cap->find(kTarget, "autostart entry removed: config.json has autostart off");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].field_text("old"), "<not readable: the value is REG_DWORD, not a text>");
    EXPECT_EQ(rig.checked("entry"), R"(Unreadable("the value is REG_DWORD, not a text"))");
}

TEST(AutostartCheck, AnEqualCommandIsEqualAfterFullUnicodeLowerCasing) {
    // "İ" lowers to "i" and a combining dot above under the full mapping.
    EXPECT_TRUE(same_command("\"C:\\İ\\h.exe\" --autostart", "\"c:\\i\xCC\x87\\h.exe\" --autostart"));
    EXPECT_TRUE(same_command("\"C:\\ΣΑΣ\" --autostart", "\"c:\\σας\" --autostart"));
    EXPECT_FALSE(same_command("\"C:\\İ\\h.exe\" --autostart", "\"c:\\i\\h.exe\" --autostart"));
    EXPECT_FALSE(same_command(kCommand, kCommand + " "));
}

TEST(AutostartCheck, SwitchedOffInTaskManagerTheSettingFollowsAndTheNextStartKeepsIt) {
    Rig rig(true);
    rig.hive.keys[kRun]["Halvern"] = sz(kCommand);
    rig.hive.keys[kApproved]["Halvern"] = switched_off();
    rig.check();
    EXPECT_EQ(rig.cap->count("autostart was switched off in Task Manager: config.json follows (autostart=false, "
                             "the checkbox clears); the entry and its record are removed and not switched back on"),
              1u);
    auto removed = rig.cap->find(kTarget, "Task Manager's startup record for «Halvern» removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].field_text("was"), "disabled");
    EXPECT_EQ(removed[0].field_text("bytes"), "03 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(removed[0].field_text("why"), "switched off in Task Manager");
    {
        std::lock_guard lock(rig.queue->mutex);
        ASSERT_EQ(rig.queue->events.size(), 1u);
        EXPECT_EQ(rig.queue->events[0].event.at, 1'700'000'000'000u);
    }

    rig.cap->clear();
    rig.check();
    EXPECT_EQ(rig.checked("action"), R"(Keep { why: "autostart is off and there is no entry" })");
    EXPECT_EQ(rig.recorded(), std::vector<bool>{false});
}

TEST(AutostartCheck, AConfigThatCannotBeSavedLeavesTheDisabledEntryForTheNextStart) {
    Rig rig(true);
    rig.settings.settings.path = rig.dir.path() / "missing" / "config.json";
    rig.hive.keys[kRun]["Halvern"] = sz(kCommand);
    rig.hive.keys[kApproved]["Halvern"] = switched_off();
    rig.check();
    EXPECT_EQ(rig.cap->containing("autostart was switched off in Task Manager, but config.json was not saved (").size(),
              1u);
    EXPECT_FALSE(rig.want());  // off for this run
    EXPECT_TRUE(rig.hive.value(kRun, "Halvern"));
    EXPECT_TRUE(rig.hive.value(kApproved, "Halvern"));
    EXPECT_TRUE(rig.recorded().empty());
}

TEST(AutostartCheck, FailuresAreLoggedAndTheCheckGoesOn) {
    {
        SCOPED_TRACE("an exe path with a double quote");
        Rig rig(true);
        rig.exe = "C:\\Apps\\\"odd\"\\halvern.exe";
        rig.check();
        auto warned = rig.cap->find(kTarget, "autostart entry not checked: the exe path contains a double quote: " + rig.exe);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field_text("want"), "true");
        EXPECT_FALSE(rig.hive.value(kRun, "Halvern"));
        auto answer = apply_autostart(rig.settings, true, "Settings", rig.seams());
        EXPECT_EQ(answer, "the exe path contains a double quote: " + rig.exe);
    }
    {
        SCOPED_TRACE("the Run key does not open");
        Rig rig(true);
        rig.hive.keys[kRun];
        reg::KeyError denied{false, "Access is denied. (os error 5)"};
        rig.hive.fail_next["open " + kRun] = denied;  // the former name's check
        rig.check();
        EXPECT_EQ(rig.cap->count("legacy autostart entry not checked: HKCU\\" + kRun +
                                 " not opened: Access is denied. (os error 5)"),
                  1u);
        EXPECT_EQ(rig.checked("action"), "Write { old: None, clear_record: false }");
        EXPECT_EQ(rig.hive.value(kRun, "Halvern"), sz(kCommand));
        // Read on its own, the entry behind a key that does not open is unreadable.
        rig.hive.fail_next["open " + kRun] = denied;
        EXPECT_EQ(entry_debug(read_entry(rig.hive)),
                  "Unreadable(" + base::quoted("HKCU\\" + kRun + " not opened: Access is denied. (os error 5)") + ")");
    }
    {
        SCOPED_TRACE("the record's key fails and the write fails");
        Rig rig(true);
        rig.hive.keys[kApproved]["Halvern"] = switched_off();
        rig.hive.keys[kRun];
        rig.hive.fail_next["create " + kRun] = reg::KeyError{false, "disk full"};
        rig.check();
        EXPECT_EQ(rig.cap->count("autostart entry not rewritten: disk full; sign-in may start another exe or nothing"), 1u);
        // The stale record goes whatever the write did.
        EXPECT_FALSE(rig.hive.value(kApproved, "Halvern"));
    }
}

TEST(AutostartLegacy, TheFormerBuildsEntryGoesAndAnyOtherStays) {
    struct Row {
        const char* command;
        bool removed;
    };
    const Row rows[] = {
        {"\"C:\\Program Files\\Vantrel\\vantrel.exe\" --autostart --hidden", true},
        {"C:\\APPS\\VANTREL-APP.EXE", true},
        {"\"C:/apps/Vantrel.exe\"", true},
        {"vantrel.exe", true},
        {"\"C:\\Apps\\myvantrel.exe\" --autostart", false},
        {"C:\\Apps\\vantrel.exe.bak", false},
        {"C:\\Apps\\myvantrel.exe C:\\Apps\\vantrel.exe", true},
        {"C:\\Apps\\other.exe", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        Rig rig(true);
        rig.hive.keys[kRun]["Vantrel"] = sz(std::string(row.command) + " ");
        rig.hive.keys[kApproved]["Vantrel"] = switched_off();
        check_legacy_autostart(rig.hive, true);
        EXPECT_EQ(rig.hive.value(kRun, "Vantrel").has_value(), !row.removed);
        EXPECT_EQ(rig.hive.value(kApproved, "Vantrel").has_value(), !row.removed);
        auto said = rig.cap->find(kLegacyTarget, row.removed ? "legacy autostart entry «Vantrel» removed; the «Halvern» "
                                                               "entry follows config.json"
                                                             : "autostart entry «Vantrel» points at something else; "
                                                               "left alone");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].field_text("command"), row.command);  // trimmed, not lowered
        if (row.removed) {
            EXPECT_EQ(rig.cap->count("legacy StartupApproved record removed"), 1u);
        }
    }
    Rig none(false);
    none.hive.keys[kRun];
    check_legacy_autostart(none.hive, false);
    EXPECT_EQ(none.cap->count("no legacy autostart entry «Vantrel»"), 1u);
}

TEST(AutostartSwitch, OffWithNoEntryAndOnWithAConfigThatCannotBeWritten) {
    {
        Rig rig(true);
        rig.hive.keys[kApproved]["Halvern"] = switched_on();
        EXPECT_EQ(apply_autostart(rig.settings, false, "Settings", rig.seams()), std::nullopt);
        EXPECT_EQ(rig.cap->count("autostart off: there was no entry to remove"), 1u);
        EXPECT_FALSE(rig.hive.value(kApproved, "Halvern"));  // the record goes all the same
        auto removed = rig.cap->find(kTarget, "Task Manager's startup record for «Halvern» removed");
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].field_text("why"), "the owner switched autostart off");
        EXPECT_NE(rig.saved().find("\"autostart\": false"), std::string::npos);
        EXPECT_EQ(rig.recorded(), std::vector<bool>{false});
        EXPECT_EQ(rig.cap->find("halvern_app_lib::system", "autostart changed")[0].field_text("from"), "Settings");
    }
    {
        Rig rig(false);
        rig.settings.settings.path = rig.dir.path() / "missing" / "config.json";
        auto answer = apply_autostart(rig.settings, true, "the main view's card", rig.seams());
        ASSERT_TRUE(answer);
        EXPECT_EQ(rig.hive.value(kRun, "Halvern"), sz(kCommand));
        EXPECT_EQ(rig.cap->containing("autostart choice not saved to config.json: " + *answer).size(), 1u);
        EXPECT_TRUE(rig.want());
        EXPECT_EQ(rig.recorded(), std::vector<bool>{true});
    }
    {
        Rig rig(false);
        rig.hive.keys[kRun]["Halvern"] = sz(kCommand);
        rig.hive.fail_next["remove " + kRun] = reg::KeyError{false, "Access is denied. (os error 5)"};
        rig.hive.keys[kApproved]["Halvern"] = switched_off();
        auto answer = apply_autostart(rig.settings, false, "Settings", rig.seams());
        EXPECT_EQ(answer, "HKCU\\" + kRun + " «Halvern» not removed: Access is denied. (os error 5)");
        EXPECT_TRUE(rig.hive.value(kApproved, "Halvern"));  // left untouched
        EXPECT_EQ(rig.saved(), "");
        EXPECT_TRUE(rig.recorded().empty());
    }
}

}  // namespace
}  // namespace halvern::app::autostart

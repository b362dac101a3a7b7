#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/state/records/agent_events/event.hpp"

namespace halvern::core::agent_events {
namespace {

constexpr const char* kBoot = "0f8fad5b-d9cb-469f-a165-70867728950e";

AgentStarted started() {
    return AgentStarted{kBoot, false, AgentBuildInfo{"1.2.3", "abcdef1", BuildChannel::Release, false},
                        AgentLastExit{ExitKind::AppExit, 1000}, true, PreviousRecordLabel::Found, true};
}

std::string json_of(const AgentEvent& e) {
    base::json::Writer w;
    write_agent_event(w, e);
    return w.take();
}

struct CheckRow {
    const char* label;
    AgentEvent event;
    std::optional<std::string_view> field;
};

class ContractCheck : public ::testing::TestWithParam<CheckRow> {};

TEST_P(ContractCheck, FirstBrokenMember) {
    EXPECT_EQ(check_agent_event(GetParam().event), GetParam().field);
}

AgentEvent with(AgentEventKind k, std::uint64_t at = 5) { return AgentEvent{at, std::move(k)}; }

template <class F>
AgentEvent started_with(F change) {
    AgentStarted s = started();
    change(s);
    return with(s);
}

AgentCrashed crashed() { return AgentCrashed{"1.2.3", "0123456789abcdef", "main", 10, std::nullopt}; }
template <class F>
AgentEvent crashed_with(F change) {
    AgentCrashed c = crashed();
    change(c);
    return with(c);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ContractCheck,
    ::testing::Values(
        CheckRow{"at_bound", with(started(), kLatestAt), std::nullopt},
        CheckRow{"at_past_bound", with(started(), kLatestAt + 1), "at"},
        CheckRow{"last_exit_at_bound", started_with([](auto& s) { s.last_exit.at = kLatestAt; }), std::nullopt},
        CheckRow{"last_exit_at_past", started_with([](auto& s) { s.last_exit.at = kLatestAt + 1; }), "last_exit.at"},
        CheckRow{"commit_7", started_with([](auto& s) { s.build.commit = "abcdef0"; }), std::nullopt},
        CheckRow{"commit_40", started_with([](auto& s) { s.build.commit = std::string(40, 'a'); }), std::nullopt},
        CheckRow{"commit_6", started_with([](auto& s) { s.build.commit = "abcdef"; }), "build.commit"},
        CheckRow{"commit_41", started_with([](auto& s) { s.build.commit = std::string(41, 'a'); }), "build.commit"},
        CheckRow{"commit_upper", started_with([](auto& s) { s.build.commit = "abcdeF0"; }), "build.commit"},
        CheckRow{"bad_version", started_with([](auto& s) { s.build.version = "1.2"; }), "build.version"},
        CheckRow{"nil_boot_id", started_with([](auto& s) { s.boot_id = "00000000-0000-0000-0000-000000000000"; }),
                 std::nullopt},
        CheckRow{"boot_id_version_0",
                 started_with([](auto& s) { s.boot_id = "0f8fad5b-d9cb-069f-a165-70867728950e"; }), "boot_id"},
        CheckRow{"hash_16", with(crashed()), std::nullopt},
        CheckRow{"hash_7", crashed_with([](auto& c) { c.place_hash = "0123456"; }), "place_hash"},
        CheckRow{"hash_65", crashed_with([](auto& c) { c.place_hash = std::string(65, 'a'); }), "place_hash"},
        CheckRow{"thread_journal", crashed_with([](auto& c) { c.thread = "halvern-journal"; }), std::nullopt},
        CheckRow{"thread_empty", crashed_with([](auto& c) { c.thread = ""; }), "thread"},
        CheckRow{"thread_space", crashed_with([](auto& c) { c.thread = "a b"; }), "thread"},
        CheckRow{"thread_33", crashed_with([](auto& c) { c.thread = std::string(33, 'a'); }), "thread"},
        CheckRow{"uptime_bound", crashed_with([](auto& c) { c.uptime_s = 31'536'000; }), std::nullopt},
        CheckRow{"uptime_past", crashed_with([](auto& c) { c.uptime_s = 31'536'001; }), "uptime_s"},
        CheckRow{"version_before_hash", crashed_with([](auto& c) {
                     c.version = "x";
                     c.place_hash = "z";
                 }),
                 "version"},
        CheckRow{"crash_boot_id", crashed_with([](auto& c) { c.boot_id = "nope"; }), "boot_id"},
        CheckRow{"update_ok", with(UpdateFinished{"1.0.0", "1.1.0-beta.1", UpdateOutcome::Confirmed, "probation_ok"}),
                 std::nullopt},
        CheckRow{"update_from", with(UpdateFinished{"1.0", "1.1.0", UpdateOutcome::Confirmed, std::nullopt}), "from"},
        CheckRow{"update_to", with(UpdateFinished{"1.0.0", "v1.1.0", UpdateOutcome::RolledBack, std::nullopt}), "to"},
        CheckRow{"update_reason", with(UpdateFinished{"1.0.0", "1.1.0", UpdateOutcome::RolledBack, "Bad"}), "reason"},
        CheckRow{"driver_code_min", with(DriverInstallFinished{DriverOutcome::Failed, "msi", -2'147'483'648LL, 1}),
                 std::nullopt},
        CheckRow{"driver_code_max", with(DriverInstallFinished{DriverOutcome::Failed, "msi", 4'294'967'295LL, 1}),
                 std::nullopt},
        CheckRow{"driver_code_below", with(DriverInstallFinished{DriverOutcome::Failed, "msi", -2'147'483'649LL, 1}),
                 "code"},
        CheckRow{"driver_code_above", with(DriverInstallFinished{DriverOutcome::Failed, "msi", 4'294'967'296LL, 1}),
                 "code"},
        CheckRow{"driver_step", with(DriverInstallFinished{DriverOutcome::Ok, "", std::nullopt, 1}), "step"},
        CheckRow{"driver_ms_bound", with(DriverInstallFinished{DriverOutcome::Ok, "done", std::nullopt, 2'592'000'000}),
                 std::nullopt},
        CheckRow{"driver_ms_past", with(DriverInstallFinished{DriverOutcome::Ok, "done", std::nullopt, 2'592'000'001}),
                 "ms"},
        CheckRow{"setting_flag_any_key", with(PcSettingChanged{PcSettingKey::LogLevel, true}), std::nullopt},
        CheckRow{"setting_debug", with(PcSettingChanged{PcSettingKey::LogLevel, std::string("debug")}), std::nullopt},
        CheckRow{"setting_empty", with(PcSettingChanged{PcSettingKey::LogLevel, std::string("")}), "value"},
        CheckRow{"setting_upper", with(PcSettingChanged{PcSettingKey::GameOnly, std::string("Debug")}), "value"},
        CheckRow{"desktop_bound", with(SecureDesktopEnded{SecureDesktopKind::Uac, 2'592'000'000, std::nullopt, {}}),
                 std::nullopt},
        CheckRow{"desktop_past", with(SecureDesktopEnded{SecureDesktopKind::Uac, 2'592'000'001, std::nullopt, {}}),
                 "duration_ms"},
        CheckRow{"desktop_session", with(SecureDesktopEnded{SecureDesktopKind::Lock, 1, "s-1", {}}), "session_id"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AgentEventForm, MembersInOrderOptionalsLeftOut) {
    EXPECT_EQ(json_of(with(started(), 7)),
              R"({"at":7,"kind":"agent_started","boot_id":"0f8fad5b-d9cb-469f-a165-70867728950e","first_run":false,)"
              R"("build":{"version":"1.2.3","commit":"abcdef1","channel":"release","dirty":false},)"
              R"("last_exit":{"kind":"app_exit","at":1000},"autostart":true,"previous_record":"found","pc_restarted":true})");
    AgentStarted bare = started();
    bare.build.commit.reset();
    bare.build.dirty.reset();
    bare.last_exit.at.reset();
    bare.previous_record.reset();
    bare.pc_restarted.reset();
    EXPECT_EQ(json_of(with(bare, 7)),
              R"({"at":7,"kind":"agent_started","boot_id":"0f8fad5b-d9cb-469f-a165-70867728950e","first_run":false,)"
              R"("build":{"version":"1.2.3","channel":"release"},"last_exit":{"kind":"app_exit"},"autostart":true})");
    EXPECT_EQ(json_of(with(DriverInstallFinished{DriverOutcome::Cancelled, "user", -5, 9})),
              R"({"at":5,"kind":"driver_install_finished","outcome":"cancelled","step":"user","code":-5,"ms":9})");
    EXPECT_EQ(json_of(with(PcSettingChanged{PcSettingKey::GameOnlyForGuests, false})),
              R"({"at":5,"kind":"pc_setting_changed","key":"game_only_for_guests","value":false})");
    EXPECT_EQ(agent_event_message(with(SecureDesktopEnded{SecureDesktopKind::Lock, 3, std::nullopt, true}, 1)),
              R"({"type":"agent_event","at":1,"kind":"secure_desktop_ended","desktop":"lock","duration_ms":3,"game_only":true})");
}

TEST(AgentEventForm, EveryKindReadsBackAsWritten) {
    const AgentEvent events[] = {
        with(started()),
        with(AgentCrashed{"1.2.3", "0123456789abcdef", "main", 10, kBoot}),
        with(UpdateFinished{"1.0.0", "1.1.0", UpdateOutcome::RolledBack, "health_failed"}),
        with(DriverInstallFinished{DriverOutcome::Ok, "done", std::nullopt, 1500}),
        with(PcSettingChanged{PcSettingKey::LogLevel, std::string("debug")}),
        with(SecureDesktopEnded{SecureDesktopKind::Other, 1, kBoot, false}),
    };
    for (const auto& e : events) {
        SCOPED_TRACE(kind_name(e.kind));
        auto parsed = base::json::parse(json_of(e));
        ASSERT_TRUE(parsed);
        auto back = read_agent_event(*parsed);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, e);
    }
}

TEST(AgentEventForm, ReadingIsStrictInsideTheEvent) {
    struct Row {
        const char* label;
        const char* json;
        bool readable;
    } rows[] = {
        {"null_optional_reads_absent",
         R"({"at":1,"kind":"agent_crashed","version":"1.0.0","place_hash":"abcdef01","thread":"main","uptime_s":1,"boot_id":null})",
         true},
        {"unknown_member_ignored", R"({"at":1,"kind":"pc_setting_changed","key":"autostart","value":true,"extra":[1]})",
         true},
        {"kind_first", R"({"kind":"pc_setting_changed","key":"autostart","value":true,"at":1})", true},
        {"unknown_kind", R"({"at":1,"kind":"agent_rebooted"})", false},
        {"missing_at", R"({"kind":"pc_setting_changed","key":"autostart","value":true})", false},
        {"at_twice", R"({"at":1,"at":2,"kind":"pc_setting_changed","key":"autostart","value":true})", false},
        {"member_twice", R"({"at":1,"kind":"pc_setting_changed","key":"autostart","key":"autostart","value":true})",
         false},
        {"missing_required", R"({"at":1,"kind":"pc_setting_changed","key":"autostart"})", false},
        {"value_number", R"({"at":1,"kind":"pc_setting_changed","key":"autostart","value":1})", false},
        {"key_unknown", R"({"at":1,"kind":"pc_setting_changed","key":"volume","value":true})", false},
        {"ms_fraction",
         R"({"at":1,"kind":"driver_install_finished","outcome":"ok","step":"done","ms":1.0})", false},
        {"ms_exponent", R"({"at":1,"kind":"driver_install_finished","outcome":"ok","step":"done","ms":1e3})", false},
        {"negative_at", R"({"at":-1,"kind":"pc_setting_changed","key":"autostart","value":true})", false},
        {"not_an_object", R"([1,"pc_setting_changed"])", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        auto parsed = base::json::parse(r.json);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(read_agent_event(*parsed).has_value(), r.readable);
    }
}

TEST(AgentEventForm, PropsText) {
    EXPECT_EQ(fmt_agent_event(with(started())),
              "boot_id=0f8fad5b-d9cb-469f-a165-70867728950e first_run=false version=1.2.3 last_exit=app_exit "
              "autostart=true previous_record=found pc_restarted=true");
    EXPECT_EQ(fmt_agent_event(with(crashed())), "version=1.2.3 place_hash=0123456789abcdef thread=main uptime_s=10");
    EXPECT_EQ(fmt_agent_event(with(UpdateFinished{"1.0.0", "1.1.0", UpdateOutcome::RolledBack, std::nullopt})),
              "from=1.0.0 to=1.1.0 outcome=rolled_back reason=-");
    EXPECT_EQ(fmt_agent_event(with(DriverInstallFinished{DriverOutcome::Failed, "msi", -3, 7})),
              "outcome=failed step=msi code=-3 ms=7");
    EXPECT_EQ(fmt_agent_event(with(PcSettingChanged{PcSettingKey::AutoUpdate, false})), "key=auto_update value=false");
    EXPECT_EQ(fmt_agent_event(with(PcSettingChanged{PcSettingKey::LogLevel, std::string("info")})),
              "key=log_level value=info");
    EXPECT_EQ(fmt_agent_event(with(SecureDesktopEnded{SecureDesktopKind::Uac, 5, std::nullopt, std::nullopt})),
              "desktop=uac duration_ms=5 session=- game_only=-");
}

}  // namespace
}  // namespace halvern::core::agent_events

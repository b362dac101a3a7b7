#include "app/src/diagnostics/system/system_record.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::diagnostics::system {
namespace {

using base::json::to_string;
using base::json::Value;

std::string member(const Value& v, std::string_view name) {
    const auto* m = v.find(name);
    return m ? to_string(*m) : "<absent>";
}

struct Fixed final : fakerinput_setup::DriverReader {
    fakerinput_setup::DriverPresence reading;
    std::string context;
    fakerinput_setup::DriverPresence read_fakerinput_driver(std::string_view c) override {
        context = std::string(c);
        return reading;
    }
};

TEST(WindowsLabel, TheDescriptionOfAVersion) {
    struct Case {
        std::optional<std::string> product, display, build;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (22631)"},
        {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 (19045)"},
        {"Windows 10 Pro", std::nullopt, "22000", "Windows 11 Pro (22000)"},
        {"Windows 10 Pro", std::nullopt, "21999", "Windows 10 Pro (21999)"},
        {"Windows 10 Pro", "  ", " 22631 ", "Windows 11 Pro (22631)"},
        {"Windows 10 Pro", std::nullopt, "+22631", "Windows 11 Pro (22631)"},
        {"Windows 10 Pro", std::nullopt, "2263a", "Windows 10 Pro"},
        {"Windows 10 Pro", std::nullopt, "-1", "Windows 10 Pro"},
        {"Windows 10 Pro", std::nullopt, "", "Windows 10 Pro"},
        {"Windows 10 Pro", std::nullopt, "4294967296", "Windows 10 Pro"},
        {"Windows 10", std::nullopt, "22000", "Windows 11 (22000)"},
        {"\u00A0Debian GNU/Linux 12 (bookworm) ", std::nullopt, std::nullopt, "Debian GNU/Linux 12 (bookworm)"},
        {std::nullopt, "23H2", "22631", std::nullopt},
    };
    for (const auto& c : cases) {
        WindowsVersion v;
        v.product = c.product;
        v.display_version = c.display;
        v.build = c.build;
        EXPECT_EQ(windows_label(v), c.want) << c.product.value_or("-") << " " << c.build.value_or("-");
    }
    WindowsVersion longer;
    longer.product = std::string(127, 'a') + "ééé";
    auto label = windows_label(longer);
    EXPECT_EQ(*label, std::string(127, 'a') + "é");
}

TEST(SystemJson, EverySourceFailingGivesEightErrorsInOrder) {
    platform::SimSystemInfo sim;
    sim.key_error = "The system cannot find the file specified. (os error 2)";
    sim.locale.reset();
    sim.ui_language = 0x0419;
    sim.locale_names.clear();
    sim.memory = std::unexpected(std::string("Access is denied. (os error 5)"));
    sim.processors = 0;
    SystemSources sources;
    sources.info = &sim;
    sources.webview2 = [] { return std::expected<std::string, std::string>(std::unexpect, "no runtime"); };
    Fixed driver;
    sources.driver = &driver;
    sources.maintenance_running = [] { return true; };
    log::ScopedCapture capture;
    auto r = collect_system_json({std::string("available_monitors: gone"), "ru", 42}, sources);
    EXPECT_EQ(member(r.json, "errors"),
              R"j(["windows: CurrentVersion key: The system cannot find the file specified. (os error 2)",)j"
              R"j("user_locale: GetUserDefaultLocaleName failed: The parameter is incorrect. (os error 87)",)j"
              R"j("ui_language: LCIDToLocaleName(0x0419) failed: The parameter is incorrect. (os error 87)",)j"
              R"j("memory: GlobalMemoryStatusEx: Access is denied. (os error 5)","cpu: ProcessorNameString: not set",)j"
              R"j("cpu_count: the number of hardware threads is not known for the target platform",)j"
              R"j("webview2: no runtime","displays: available_monitors: gone"])j");
    EXPECT_EQ(member(r.json, "windows"),
              R"({"build":null,"display_version":null,"edition":null,"label":null,"product":null,"revision":null})");
    EXPECT_EQ(member(r.json, "memory"), "null");
    EXPECT_EQ(member(r.json, "displays"), "null");
    EXPECT_EQ(member(r.json, "cpu"), R"({"logical":null,"name":null})");
    EXPECT_EQ(member(r.json, "locale"), R"({"app_language":"ru","display_language":null,"format":null})");
    EXPECT_EQ(member(r.json, "driver"), R"({"device_present":false,"maintenance_running":true,)"
                                        R"("product_registered":false,"product_version":null,"state":"not_installed"})");
    EXPECT_EQ(driver.context, "report");
    EXPECT_FALSE(r.os);
    EXPECT_EQ(capture->containing("diagnostics: system.json: ").size(), 8u);
    auto summary = capture->containing("diagnostics: system.json collected");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field_text("os"), "-");
    EXPECT_EQ(summary[0].field_text("errors"), "8");
    EXPECT_EQ(summary[0].field_text("driver"), R"("not_installed")");
}

TEST(SystemJson, TheSourcesAsRead) {
    platform::SimSystemInfo sim;
    sim.values["ProductName"] = platform::text_value("Windows 10 Pro");
    sim.values["CurrentBuild"] = platform::text_value("22631");
    sim.values["DisplayVersion"] = platform::text_value("23H2");
    sim.values["EditionID"] = platform::text_value("Professional");
    platform::RegistryValue ubr;
    ubr.type = platform::RegistryValue::Type::String;  // a text UBR: null, no error
    ubr.text = "4037";
    sim.values["UBR"] = ubr;
    sim.locale = "ru-RU";
    sim.cpu_name = platform::text_value("  AMD Ryzen 7  ");
    sim.memory = platform::MemoryStatus{17'179'869'184, 1'048'575};
    sim.processors = 16;
    SystemSources sources;
    sources.info = &sim;
    sources.webview2 = [] { return std::expected<std::string, std::string>("120.0.2210.91"); };
    Fixed driver;
    driver.reading.state = fakerinput_setup::DriverState::InstalledExternal;
    driver.reading.product = fakerinput_setup::RegisteredProduct{"{X}", std::nullopt};
    sources.driver = &driver;
    sources.maintenance_running = [] { return false; };
    std::vector<DisplayInfo> displays = {{"DP-1", 1.5, 2560, 1440, 0, 0, true},
                                         {std::nullopt, std::nan(""), 1920, 1080, -1920, 0, false}};
    auto r = collect_system_json({displays, "en", 7}, sources);
    EXPECT_EQ(member(r.json, "errors"), "[]");
    EXPECT_EQ(r.os, "Windows 11 Pro 23H2 (22631)");
    EXPECT_EQ(member(r.json, "windows"), R"({"build":"22631","display_version":"23H2","edition":"Professional",)"
                                         R"j("label":"Windows 11 Pro 23H2 (22631)","product":"Windows 10 Pro","revision":null})j");
    EXPECT_EQ(member(r.json, "memory"), R"({"available_mb":0,"total_mb":16384})");
    EXPECT_EQ(member(r.json, "cpu"), R"({"logical":16,"name":"AMD Ryzen 7"})");
    EXPECT_EQ(member(r.json, "locale"), R"({"app_language":"en","display_language":"en-US","format":"ru-RU"})");
    EXPECT_EQ(member(r.json, "displays"),
              R"([{"height":1440,"name":"DP-1","primary":true,"scale":1.5,"width":2560,"x":0,"y":0},)"
              R"({"height":1080,"name":null,"primary":false,"scale":null,"width":1920,"x":-1920,"y":0}])");
    EXPECT_EQ(member(r.json, "driver"), R"({"device_present":true,"maintenance_running":false,)"
                                        R"("product_registered":true,"product_version":null,"state":"installed_external"})");
    EXPECT_EQ(member(r.json, "app_uptime_s"), "7");
    EXPECT_EQ(member(r.json, "webview2"), R"("120.0.2210.91")");
    const auto& obj = r.json.as_object();
    for (std::size_t i = 1; i < obj.size(); ++i) EXPECT_LT(obj[i - 1].first, obj[i].first);
}

TEST(SystemJson, ThisMachineAnswersEverySource) {
    platform::FakeEnvironment env{{"LANGUAGE", "ru_RU:en"}, {"LANG", "ru_RU.UTF-8"}};
    auto info = platform::make_linux_system_info(env);
    SystemSources sources;
    sources.info = info.get();
    sources.webview2 = [] { return std::expected<std::string, std::string>("1.0"); };
    auto r = collect_system_json({std::vector<DisplayInfo>{}, "en", 0}, sources);
    EXPECT_EQ(member(r.json, "errors"), "[]") << pretty_json_text(r.json);
    EXPECT_NE(member(r.json, "cpu").find(R"("logical":)"), std::string::npos);
    EXPECT_EQ(member(r.json, "displays"), "[]");
    EXPECT_TRUE(r.os) << "the product name comes from /etc/os-release";
    EXPECT_EQ(member(r.json, "locale"), R"({"app_language":"en","display_language":"ru-RU","format":"ru-RU"})");
    // Any language but the two the table knows is refused by the name lookup.
    EXPECT_EQ(platform::ui_language_of("de_DE"), 0x1000);
    EXPECT_EQ(platform::ui_language_of("en_GB"), 0x0409);
}

TEST(BuildJson, TwelveMembersFromTheBuild) {
    core::build_info::BuildInfo dev;
    dev.version = "0.3.0";
    auto v = build_json_value(dev, "https://api.example/api/diagnostics/agent");
    EXPECT_EQ(v.as_object().size(), 12u);
    EXPECT_EQ(member(v, "channel"), R"("dev")");
    EXPECT_EQ(member(v, "commit"), "null");
    EXPECT_EQ(member(v, "built_at"), "null");
    EXPECT_EQ(member(v, "dirty"), "null");
    EXPECT_EQ(member(v, "default_log_level"), R"("debug")");
    EXPECT_EQ(member(v, "protocol_version"), "1");
    EXPECT_EQ(member(v, "release_phase"), R"("Beta")");
    EXPECT_EQ(member(v, "report_endpoint"), R"("https://api.example/api/diagnostics/agent")");
    EXPECT_EQ(member(v, "user_agent"), R"j("Halvern/0.3.0 (dev)")j");
    EXPECT_NE(member(v, "server_url").find("/ws/agent"), std::string::npos);
    dev.test_signing_key = true;
    dev.channel = core::build_info::BuildChannel::Release;
    EXPECT_EQ(member(build_json_value(dev, ""), "user_agent"), R"j("Halvern/0.3.0 (release; test-key)")j");
    EXPECT_EQ(pretty_json_text(Value(base::json::Object{{"a", 1}})), "{\n  \"a\": 1\n}");
}

TEST(WideApiText, CountWithTheNul) {
    EXPECT_EQ(wide_api_text(platform::wide_answer("ru-RU")), "ru-RU");
    EXPECT_EQ(wide_api_text({u"", 0, "boom"}).error(), "failed: boom");
    platform::WideCall bad{std::u16string(1, char16_t(0xD800)) + u"x", 3, ""};
    EXPECT_EQ(wide_api_text(bad), "\xEF\xBF\xBDx");
}

TEST(ReportOsLabel, NoDescriptionWhenTheKeyDoesNotOpen) {
    platform::SimSystemInfo sim;
    sim.key_error = "denied";
    log::ScopedCapture capture;
    EXPECT_FALSE(report_os_label(&sim));
    EXPECT_FALSE(capture->containing("diagnostics: the Windows version not read for the report: CurrentVersion key: denied").empty());
}

}  // namespace
}  // namespace halvern::app::diagnostics::system

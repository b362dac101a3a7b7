#include <gtest/gtest.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/window/webview_runtime/webview_runtime.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::webview_runtime {
namespace {

constexpr const char* kSimulatedReason =
    "the WebView2 loader found no usable runtime: simulated (HALVERN_SIMULATE_NO_WEBVIEW2): The system cannot find "
    "the file specified. (0x80070002)";

TEST(WebviewRuntime, TheTestSwitch) {
    struct Case {
        std::string value;
        bool simulated;
    };
    const Case cases[] = {{" TRUE ", true}, {"Yes", true}, {"1", true},     {"2", false},
                          {"y", false},     {"on", false}, {"", false},     {"\xff", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        platform::FakeEnvironment env{{kSimulateVariable, c.value}};
        int asked = 0;
        log::ScopedCapture logs;
        auto got = check_webview2_runtime(env, [&] {
            ++asked;
            return LoaderAnswer(std::in_place_index<0>, "2.44.2");
        });
        if (c.simulated) {
            EXPECT_EQ(asked, 0);
            EXPECT_EQ(got.error(), kSimulatedReason);
        } else {
            EXPECT_EQ(asked, 1);
            EXPECT_EQ(got.value(), "2.44.2");
            EXPECT_EQ(logs->records().size(), 1u);  // the one debug line
        }
    }
}

TEST(WebviewRuntime, TheLoadersAnswers) {
    platform::FakeEnvironment env;
    auto version = [](std::string v) { return [v] { return LoaderAnswer(std::in_place_index<0>, v); }; };
    EXPECT_EQ(check_webview2_runtime(env, version("  2.44.2 \n")).value(), "2.44.2");
    EXPECT_EQ(check_webview2_runtime(env, version("   ")).error(), "the WebView2 loader found no runtime (empty version)");
    auto failed = check_webview2_runtime(
        env, [] { return LoaderAnswer(std::in_place_index<1>, "WebView2 error 0x80070002 (\"not there\")"); });
    EXPECT_EQ(failed.error(), "the WebView2 loader found no usable runtime: WebView2 error 0x80070002 (\"not there\")");
}

TEST(WebviewRuntime, TheNotice) {
    EXPECT_EQ(notice_text(i18n::Locale::En),
              "Halvern needs the Microsoft Edge WebView2 Runtime.\n\nPress OK to open the download page:\n" +
                  std::string(kDownloadPage));
    EXPECT_EQ(notice_text(i18n::Locale::Ru),
              "Для работы Halvern нужен Microsoft Edge WebView2 Runtime.\n\nНажми «ОК», чтобы открыть страницу "
              "загрузки:\n" +
                  std::string(kDownloadPage));
    struct Case {
        int answer;
        std::int64_t open_result;
        const char* line;
        bool opened;
    };
    const Case cases[] = {
        {platform::kNoticeOk, 42, "WebView2 download page opened for the owner", true},
        {platform::kNoticeOk, 2, "the WebView2 download page could not be opened", true},
        {platform::kNoticeCancel, 42, "the owner closed the WebView2 message box without opening the page", false},
        {0, 42, "the WebView2 message box could not be shown: no display (scripted)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        platform::SimNoticeSystem notices(c.answer, c.open_result);
        log::ScopedCapture logs;
        show_webview2_missing(i18n::Locale::Ru, notices);
        EXPECT_EQ(notices.shown_caption, "Halvern");
        EXPECT_EQ(notices.shown_text, notice_text(i18n::Locale::Ru));
        EXPECT_EQ(!notices.opened.empty(), c.opened);
        EXPECT_EQ(logs->containing(c.line).size(), 1u);
    }
}

TEST(WebviewRuntime, TheWayOutEndsWithThreeAfterTheNotice) {
    core::config::Config config;
    config.device_id = "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    config.server_url = "https://not-a-signalling-address.example";  // the report is not sent
    core::build_info::BuildInfo build;
    build.version = "1.4.2";
    core::entry::ServerEntry entry(config.server_url, std::nullopt, nullptr, base::system_clock());
    platform::SimNoticeSystem notices(platform::kNoticeCancel);
    int code = -1;
    platform::FakeEnvironment env{{kSimulateVariable, "1"}};
    // The process's log router, with a live session's file and a writer
    // queue the test reads.
    auto router = std::make_shared<log_route::RouterShared>(log_route::RouterSettings{});
    auto [tx, rx] = log_file::work_queue();
    {
        std::lock_guard lock(router->state_mutex);
        router->state.writer = log_route::WriterHandle{std::move(tx)};
        log_route::SessionLogEntry live;
        live.session_id = "s1";
        live.file_open = true;
        router->state.sessions.push_back(std::move(live));
    }
    ASSERT_TRUE(log_route::install_log_router(router));
    log::ScopedCapture logs;
    webview_runtime_step(config, i18n::Locale::En, entry, build, WayOut{&notices, [&](int c) { code = c; }}, env);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(notices.boxes, 1);
    // The log files closed on the way out, the session's with the reason.
    std::vector<std::string> items;
    log_file::WorkBatch batch;
    ASSERT_TRUE(rx.try_take(batch));
    batch.for_each(
        [&](const log_file::QueuedLine&) {
            items.push_back("line");
            return true;
        },
                   [&](log_file::LogWork& item) {
                       if (auto* close = std::get_if<log_file::CloseSession>(&item)) items.push_back("close " + close->why);
                       if (std::holds_alternative<log_file::Stop>(item)) items.push_back("stop");
                       return true;
                   });
    EXPECT_EQ(items, (std::vector<std::string>{"close no_webview2", "stop"}));
    auto error = logs->containing("Microsoft Edge WebView2 Runtime not found");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].field_text("detail"), kSimulatedReason);
    EXPECT_EQ(error[0].field_text("exit_code"), "3");
    EXPECT_EQ(logs->containing("start failure beacon not sent: the server address").size(), 1u);

    // A runtime found: one line, and the start goes on.
    code = -1;
    webview_runtime_step(config, i18n::Locale::En, entry, build, WayOut{&notices, [&](int c) { code = c; }},
                         platform::FakeEnvironment{}, [] { return LoaderAnswer(std::in_place_index<0>, "2.44.2"); });
    EXPECT_EQ(code, -1);
    EXPECT_EQ(logs->find(log::Level::Info, "WebView2 Runtime found")[0].field_text("version"), "2.44.2");
}

}  // namespace
}  // namespace halvern::app::webview_runtime

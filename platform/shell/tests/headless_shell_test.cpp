// The headless shell as the program uses it: managed state by type, the
// windows made before the set-up hook, work posted to the main thread, the
// exit callback, and posting refused once the loop ended. `run` ends the
// process, so each run happens in a child.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>
#include <thread>

#include "platform/shell/emit_to.hpp"
#include "platform/shell/shell.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::platform::shell {
namespace {

// Runs the shell from building to exit in forked children and judges each run by its exit status
// and the lines it wrote to a file. A test passes in_child() a body that builds the app from
// two_windows() and calls run(); the parent then checks the returned pair. Events inside the child
// are made visible by printing them, since its memory is not shared with the parent.
struct Counter {
    int value = 0;
};

// Forks, runs the body in the child, and returns the exit status with the text written. The body
// is expected to end the process itself: status 99 means it returned, and -1 means the child did
// not exit normally, for example because a signal killed it.
std::pair<int, std::string> in_child(const std::function<void(std::FILE*)>& body) {
    TempDir dir;
    auto out = dir.path() / "out";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HALVERN_SHELL", "headless", 1);
        std::FILE* f = std::fopen(out.c_str(), "wb");
        // Unbuffered, so each line is in the file at once; _exit() does not flush stdio buffers,
        // and text still held there would be lost.
        std::setvbuf(f, nullptr, _IONBF, 0);
        body(f);
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after waitpid() has returned, when the child can write no more, and before the
    // temporary directory goes out of scope.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out)};
}

// Two configs that differ in whether the window is made at start: "main" is created and visible,
// "later" is only described. Tests use the second as a label that is configured but has no window.
Context two_windows() {
    auto window = [](std::string label, std::string title, std::string html, int w, int h, bool create) {
        WindowConfig config;
        config.label = std::move(label);
        config.title = std::move(title);
        config.html = std::move(html);
        config.width = w;
        config.height = h;
        config.create = create;
        config.visible = create;
        return config;
    };
    Context context;
    context.app_id = "com.halvern.test";
    context.windows = {window("main", "Main", "<p>x</p>", 800, 600, true),
                       window("later", "Later", "<p>y</p>", 400, 300, false)};
    return context;
}

TEST(HeadlessShell, ManagedStateWindowsHookAndExit) {
    TempDir instance;
    auto [code, out] = in_child([&](std::FILE* f) {
        Builder builder;
        EXPECT_TRUE(builder.manage(std::make_shared<Counter>(Counter{5})));
        // The type is already managed, so this must return false and leave the first value in
        // place: the child prints 0 here and "state: 5" later, not 6.
        bool twice = builder.manage(std::make_shared<Counter>(Counter{6}));
        std::fprintf(f, "second manage: %d\n", twice ? 1 : 0);
        builder.plugin_single_instance(SingleInstance{{}, std::chrono::milliseconds(1000), {}, instance.path()});
        builder.setup([f](AppHandle& app) -> base::Result<void> {
            std::fprintf(f, "state: %d\n", app.state<Counter>()->value);
            // One window is expected, not two, because "later" has create set to false.
            std::fprintf(f, "windows at set-up: %zu, main visible: %d\n", app.window_labels().size(),
                         *app.get_window("main")->is_visible() ? 1 : 0);
            (void)app.run_on_main_thread([&app, f] {
                std::fprintf(f, "posted ran\n");
                // The code given here becomes the status of the process, which the parent checks
                // as 7.
                app.request_exit(7);
            });
            return {};
        });
        auto app = builder.build(two_windows());
        if (!app) {
            std::fprintf(f, "build failed: %s\n", app.error().display().c_str());
            ::_exit(98);
        }
        std::fprintf(f, "form: %s\n", app->handle().form().c_str());
        app->run([f](AppHandle& h, const RunEvent& e) {
            if (e.kind == RunEventKind::ExitRequested) std::fprintf(f, "exit requested: %d\n", e.code);
            if (e.kind == RunEventKind::Exit) {
                // By the time of the Exit event the loop takes no more work, so this post must
                // come back as an error whose text is printed.
                auto posted = h.run_on_main_thread([] {});
                std::fprintf(f, "post after the end: %s\n", posted ? "ok" : posted.error().display().c_str());
            }
        });
    });
    EXPECT_EQ(code, 7) << out;
    EXPECT_NE(out.find("second manage: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("form: headless"), std::string::npos) << out;
    EXPECT_NE(out.find("state: 5"), std::string::npos) << out;
    EXPECT_NE(out.find("windows at set-up: 1, main visible: 1"), std::string::npos) << out;
    // Both lines are matched as one string, which also proves their order and that nothing was
    // printed between them.
    EXPECT_NE(out.find("posted ran\nexit requested: 7"), std::string::npos) << out;
    EXPECT_NE(out.find("post after the end: the event loop has ended"), std::string::npos) << out;
}

// A failure's code holds against an ordinary end whichever comes first,
// also when it comes while the exit already runs (a signal's end that the
// failure behind it overtakes late).
TEST(HeadlessShell, AFailuresExitCodeHoldsAgainstAnOrdinaryEnd) {
    // One case of the table: the codes asked for and the status the process must end with. The
    // first nonzero code wins: 0 then 6 gives 6, and 6 then 5 also gives 6.
    struct Row {
        const char* name;
        std::vector<int> asked;     // request_exit calls, in order, from the set-up hook
        int during_exit;            // a code asked for from within the Exit event, or -1
        int status;
    };
    const Row rows[] = {
        {"an ordinary end alone is 0", {0}, -1, 0},
        {"a failure after an ordinary end is the status", {0, 6}, -1, 6},
        {"an ordinary end after a failure does not make it 0", {6, 0}, -1, 6},
        {"the first of two failures is the status", {6, 5}, -1, 6},
        {"a failure noted while the exit runs is the status", {0}, 6, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto [code, out] = in_child([&row](std::FILE*) {
            Builder builder;
            builder.setup([&row](AppHandle& app) -> base::Result<void> {
                // All requests are made inside the hook, so several are already noted before the
                // Exit event arrives.
                for (int asked : row.asked) app.request_exit(asked);
                return {};
            });
            auto app = builder.build(two_windows());
            if (!app) ::_exit(98);
            app->run([&row](AppHandle& h, const RunEvent& e) {
                // The -1 rows ask for nothing here. In the last row 0 was requested first, and the
                // 6 noted at this point must still replace it.
                if (e.kind == RunEventKind::Exit && row.during_exit >= 0) h.request_exit(row.during_exit);
            });
        });
        EXPECT_EQ(code, row.status) << out;
    }
}

TEST(HeadlessShell, AFailingSetUpHookEndsWith101) {
    auto [code, out] = in_child([](std::FILE*) {
        Builder builder;
        builder.setup([](AppHandle&) -> base::Result<void> { return base::fail("no tray"); });
        auto app = builder.build(two_windows());
        // Control is not expected to come back from run(): the failed hook ends the process. No
        // event callback is needed, so an empty one is passed.
        app->run({});
    });
    // 101 differs from the 99 that in_child() uses for a body that returned, so the two cannot be
    // confused.
    EXPECT_EQ(code, 101);
}

}  // namespace
}  // namespace halvern::platform::shell

namespace halvern::platform::shell {
namespace {

// An emission to one window from another thread reaches that window's
// page alone; one to a window that is not there, or after the loop, fails.
TEST(HeadlessShell, EmissionToOneLabelFromAnyThread) {
    TempDir instance;
    auto [code, out] = in_child([&](std::FILE* f) {
        Builder builder;
        builder.plugin_single_instance(SingleInstance{{}, std::chrono::milliseconds(1000), {}, instance.path()});
        builder.setup([f](AppHandle& app) -> base::Result<void> {
            // The thread can be detached because the only exit request comes from the work it
            // posts after both emissions, so the loop is still running while they are made. The
            // captured app stays valid for the same reason.
            std::thread([&app, f] {
                auto to_main = emit_to(app, "main", "fakerinput-progress", R"({"operation":"install"})");
                auto to_later = emit_to(app, "later", "fakerinput-progress", "{}");
                std::fprintf(f, "main: %s; later: %s\n", to_main ? "ok" : to_main.error().display().c_str(),
                             to_later ? "ok" : to_later.error().display().c_str());
                (void)app.run_on_main_thread([&app, f] {
                    // Counted on the main thread after both emissions. The expected 1 shows that
                    // the one to "main" arrived as a single script and that the failed one to
                    // "later" did not end up there.
                    std::fprintf(f, "scripts in main: %zu\n", app.get_window("main")->scripts_run().size());
                    app.request_exit(3);
                });
            }).detach();
            return {};
        });
        auto app = builder.build(two_windows());
        if (!app) ::_exit(98);
        app->run([f](AppHandle& h, const RunEvent& e) {
            if (e.kind == RunEventKind::Exit) {
                // Emits from within the Exit event, to a label that did have a window, so the
                // outcome printed depends on the ended loop and not on an unknown label.
                auto late = emit_to(h, "main", "x", "{}");
                std::fprintf(f, "after the end: %s\n", late ? "ok" : late.error().display().c_str());
            }
        });
    });
    EXPECT_EQ(code, 3) << out;
    EXPECT_NE(out.find("main: ok; later: no window labelled later"), std::string::npos) << out;
    EXPECT_NE(out.find("scripts in main: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("after the end: "), std::string::npos) << out;
}

}  // namespace
}  // namespace halvern::platform::shell

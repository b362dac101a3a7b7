// Toasts: one task per toast on the blocking pool, the identity each goes
// out under, the body escaped for the daemon's markup, and at most eight
// waiting on a daemon that does not answer (but for the owner's answer).

#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/ground/toast/toast.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/testing/eventually.hpp"

namespace halvern::app::toast {
namespace {

// Each row pairs a path with the folder name expected from it. Only a parent that ends in the
// exact backslashed text matches: `Debug` differs in case, `deps` lies one level deeper,
// `mytarget` lacks the separator before `target`, and the Linux path has forward slashes.
TEST(ToastSender, BuildOutputFoldersAsWritten) {
    struct Row {
        std::string path;
        std::optional<std::string> folder;
    };
    for (const auto& r : std::vector<Row>{
             {R"(C:\src\halvern\target\debug\halvern.exe)", "debug"},
             {R"(D:\b\target\release\halvern.exe)", "release"},
             {R"(C:\src\target\Debug\halvern.exe)", std::nullopt},
             {R"(C:\src\target\debug\deps\halvern.exe)", std::nullopt},
             {R"(C:\src\mytarget\debug\halvern.exe)", std::nullopt},
             {R"(C:\Program Files\Halvern\halvern.exe)", std::nullopt},
             {"/home/u/halvern/target/debug/halvern", std::nullopt},
             {"halvern.exe", std::nullopt},
         }) {
        EXPECT_EQ(dev_build_folder(r.path), r.folder) << r.path;
    }
    EXPECT_EQ(sender_text(sender_for(R"(C:\x\target\debug\h.exe)")), R"(PowerShell { build_dir: "debug" })");
    EXPECT_EQ(sender_text(sender_for("/usr/bin/halvern")), "Identifier");
    EXPECT_EQ(escape_markup(R"(<b>Tom & "Jerry"</b> 'x')"), "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &apos;x&apos;");
}

// The outlet wired to a simulated notifier and a real pool. `toasts` points at the other members
// and its `exe_path` captures `this`, so an Outlet must stay where it was built.
struct Outlet {
    Outlet() {
        toasts->pool = &pool;
        toasts->notifier = &notifier;
        // Reads `exe` at each call, so a test changes the identity of later toasts by assigning
        // the member.
        toasts->exe_path = [this] { return base::Result<std::filesystem::path>(exe); };
    }
    ~Outlet() {
        // Release comes before stop: a task parked in a held notifier could not finish while the
        // pool is being stopped.
        notifier.release();
        pool.stop();
    }
    platform::shell::SimNotifier notifier;
    base::rt::BlockingPool pool;
    std::shared_ptr<Toasts> toasts = std::make_shared<Toasts>();
    std::filesystem::path exe = "/opt/halvern/halvern";
};

TEST(ShowToast, TheToastGoesOutUnderTheIdentifierWithItsBodyEscaped) {
    log::ScopedCapture logs;
    Outlet o;
    ASSERT_TRUE(show_toast_through(o.toasts, "com.halvern.agent", "Anna <3 is in control", "Tom & <i>Jerry</i>"));
    // The task logs this after the notifier has returned, so the record read next is complete.
    ASSERT_TRUE(base::testing::eventually([&] { return logs->count("toast shown by Windows") == 1; }));
    auto shown = o.notifier.shown();
    ASSERT_EQ(shown.size(), 1u);
    // The summary goes out as given; only the body is escaped.
    EXPECT_EQ(shown[0].summary, "Anna <3 is in control");
    EXPECT_EQ(shown[0].body, "Tom &amp; &lt;i&gt;Jerry&lt;/i&gt;");
    EXPECT_EQ(shown[0].app_name, "com.halvern.agent");
    EXPECT_EQ(shown[0].desktop_entry, "com.halvern.agent");
    EXPECT_TRUE(shown[0].suppress_sound);
    EXPECT_EQ(logs->find("halvern_app_lib::toast", "toast shown by Windows")[0].field_text("sender"), "Identifier");
    // A development build's toasts carry no identity; a refused one is a warning.
    o.exe = R"(C:\src\target\release\halvern.exe)";
    // Set before the toast is queued, since the pool may run the task at once.
    o.notifier.fail_next({"org.freedesktop.Notifications was not provided by any .service files"});
    ASSERT_TRUE(show_toast_through(o.toasts, "com.halvern.agent", "Title", std::nullopt));
    // The simulated notifier lists a refused toast too, hence two.
    ASSERT_TRUE(base::testing::eventually([&] { return o.notifier.shown().size() == 2; }));
    EXPECT_EQ(o.notifier.shown()[1].app_name, std::nullopt);
    EXPECT_EQ(o.notifier.shown()[1].body, "");
    // A second wait is needed: the notifier records the toast before the task gets to log the
    // refusal.
    ASSERT_TRUE(base::testing::eventually([&] {
        return logs->count("toast not shown by Windows: org.freedesktop.Notifications was not provided by any "
                           ".service files") == 1;
    }));
}

TEST(ShowToast, AStuckDaemonHoldsEightTheRestAreDroppedButTheOwnersAnswerIsKeptAndTheDropsTold) {
    log::ScopedCapture logs;
    Outlet o;
    o.notifier.hold();
    // Toasts 0 to 7 raise `waiting` from 0 to 8 and stay held; toasts 8 and 9 each find 8 there
    // and are dropped, which leaves `dropped` at 2.
    for (int i = 0; i < 10; ++i) {
        // Each call returns at once, the daemon stuck or not.
        ASSERT_TRUE(show_toast_through(o.toasts, "com.halvern.agent", "t" + std::to_string(i), std::nullopt));
    }
    const std::string full = "toast not shown by Windows: 8 toasts wait for the notification service already";
    // Both drops log the same text, the first as a warning and the second at debug level, so one
    // is found at Warn and two over all levels.
    EXPECT_EQ(logs->find(log::Level::Warn, full).size(), 1u);
    EXPECT_EQ(logs->count(full), 2u);
    EXPECT_EQ(o.toasts->waiting.load(), kMostWaiting);
    // The pairing request's toast past the bound still waits its turn.
    ASSERT_TRUE(show_toast_through(o.toasts, "com.halvern.agent", "pairing", "asks", ToastPriority::never_dropped));
    // Still two: the pairing toast also found 8 waiting, but its priority let it through to the
    // pool.
    EXPECT_EQ(logs->count(full), 2u);
    EXPECT_EQ(o.toasts->waiting.load(), kMostWaiting + 1);
    o.notifier.release();
    // A task lowers `waiting` as its last step, so at zero every held toast has been shown.
    ASSERT_TRUE(base::testing::eventually([&] { return o.toasts->waiting.load() == 0; }));
    auto shown = o.notifier.shown();
    // Eight held toasts and the pairing one. Their order is left open, so the pairing toast is
    // searched for rather than expected last.
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& n) { return n.summary == "pairing"; }));
    const std::string told = "toasts: 2 dropped while the notification service did not answer; it answers again";
    // The first task to come back from the notifier takes the whole count of 2; the others find 0
    // and say nothing.
    ASSERT_TRUE(base::testing::eventually([&] { return logs->count(told) == 1; }));
    EXPECT_EQ(logs->find("halvern_app_lib::toast", told)[0].field_text("dropped"), "2");
    // Room again once they went through, and nothing more to tell.
    ASSERT_TRUE(show_toast_through(o.toasts, "com.halvern.agent", "again", std::nullopt));
    ASSERT_TRUE(base::testing::eventually([&] { return o.notifier.shown().size() == 10; }));
    // Only the message about drops contains "toasts: ", so one match means the tenth toast told
    // nothing new.
    EXPECT_EQ(logs->containing("toasts: ").size(), 1u);
}

TEST(ShowToast, WithoutAnOutletOrAPathTheToastIsOnlyLogged) {
    log::ScopedCapture logs;
    // A null outlet is turned away on the caller's own thread, so its log line can be checked
    // without waiting.
    EXPECT_TRUE(show_toast_through(nullptr, "id", "t", std::nullopt));
    EXPECT_EQ(logs->count("toast not shown by Windows: no notification service in this run"), 1u);
    Outlet o;
    o.toasts->exe_path = [] { return base::Result<std::filesystem::path>(base::fail("/proc/self/exe unreadable")); };
    EXPECT_TRUE(show_toast_through(o.toasts, "id", "t", std::nullopt));
    ASSERT_TRUE(base::testing::eventually([&] {
        return logs->count("toast not shown: this exe's path is unknown (/proc/self/exe unreadable)") == 1;
    }));
    // The task ended at the failed path, before it built a notification.
    EXPECT_TRUE(o.notifier.shown().empty());
}

}  // namespace
}  // namespace halvern::app::toast

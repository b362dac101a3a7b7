// The clipboard service over a real X server (Xvfb) against another X
// client, xclip, as the other program.

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None among them) would break its templates.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "clipboard/service.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::clipboard {
namespace {

using namespace std::chrono_literals;
using Content = ClipboardContent;

// Each test runs on a fresh fixture object, so it has its own X server and its own service and no
// clipboard content passes from one test to the next. A skip in SetUp also skips the test body,
// which is why the tests use `service_` and `server_` unchecked.
class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
        server_ = platform::Xvfb::start("640x480x24");
        if (!server_) GTEST_SKIP() << "Xvfb is not available";
        service_.emplace(platform::make_x11_clipboard(server_->display()));
    }

    // Runs a shell command with the test server as its display; gives its
    // output. Within a minute: an owner that never answers a read fails the
    // test instead of holding it.
    std::string run(const std::string& command) {
        // The assignment and the time limit cover just the first command of `command`. A second
        // one after a pipe or a semicolon would run with neither.
        std::string full = "DISPLAY=" + server_->display() + " timeout 60 " + command;
        std::string out;
        FILE* p = popen(full.c_str(), "r");
        // A shell that cannot be started gives an empty output, which then fails the caller's
        // comparison.
        if (!p) return out;
        char buf[4096];
        // The loop ends when every holder of the pipe's write end has closed it, so a background
        // child that inherited the pipe would keep it waiting.
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
    // Another program puts `text` on the clipboard (xclip stays to serve it).
    void put_by_xclip(const std::string& text, const std::string& target = "UTF8_STRING") {
        const base::testing::TempDir scratch("halvern-clip");
        const std::string path = (scratch.path() / "text").string();
        // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed
        // to the file before xclip opens it.
        std::ofstream(path, std::ios::binary) << text;
        // xclip stays in the background to serve the text: nothing of it may
        // hold the pipe of `run` open.
        run("xclip -selection clipboard -t " + target + " -i " + path + " >/dev/null 2>&1");
    }
    std::uint32_t next_change(ChangeReceiver& rx) {
        // Without a change in five seconds the check fails but the test goes on, with 0 as the
        // number.
        auto change = rx.blocking_recv_for(5s);
        EXPECT_TRUE(change.has_value());
        return change.value_or(0);
    }

    // Members are destroyed in reverse order, so the service goes before the server it is
    // connected to. Keep this order.
    std::unique_ptr<platform::Xvfb> server_;
    std::optional<ClipboardThreadService> service_;
};

TEST_F(X11Clipboard, AWrittenTextIsServedToOtherProgramsAndItsChangeCarriesTheWritesNumber) {
    // Subscribed before the write, so that the change cannot come before there is a receiver for
    // it.
    auto changes = service_->subscribe_changes();
    ASSERT_TRUE(changes) << changes.error();
    // The emoji needs two UTF-16 units, and the CR LF must come out unchanged on the other side.
    const std::string text = "Привет, мир 👋\r\nline two";
    auto written = service_->write_text(text);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(next_change(*changes), *written);
    EXPECT_EQ(run("xclip -selection clipboard -o"), text);
    const std::string targets = run("xclip -selection clipboard -o -t TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    // Our own text reads back without asking anyone.
    auto read = service_->read_text();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (Content{Content::Text{text}}));
}

TEST_F(X11Clipboard, AnotherProgramsTextIsAChangeAndReadsBack) {
    auto changes = service_->subscribe_changes();
    ASSERT_TRUE(changes) << changes.error();
    ASSERT_TRUE(service_->write_text("ours"));
    // Our own change is taken off the receiver here, so the next one received is xclip's.
    const std::uint32_t ours = next_change(*changes);
    put_by_xclip("from xclip: ünïcode ✓");
    EXPECT_GT(next_change(*changes), ours);
    auto read = service_->read_text();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, (Content{Content::Text{"from xclip: ünïcode ✓"}}));

    // The byte E9 is é in Latin-1 and no valid UTF-8 by itself, so the read must convert by the
    // target's encoding to give the expected text.
    put_by_xclip("latin-1 only: caf\xe9", "STRING");
    (void)next_change(*changes);
    read = service_->read_text();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, (Content{Content::Text{"latin-1 only: café"}}));
}

TEST_F(X11Clipboard, ALongTextIsTooLongAndAPictureIsNoText) {
    auto changes = service_->subscribe_changes();
    ASSERT_TRUE(changes);
    // 300,000 ASCII characters are as many UTF-16 units, or 600,000 bytes: over
    // `kTooLongAboveBytes`, and with no NUL among the units scanned.
    put_by_xclip(std::string(300'000, 'x'));
    (void)next_change(*changes);
    auto read = service_->read_text();
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_TRUE(std::holds_alternative<Content::TooLong>(read->value)) << clipboard_content_summary(*read);

    put_by_xclip("\x89PNG not really", "image/png");
    (void)next_change(*changes);
    read = service_->read_text();
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_TRUE(std::holds_alternative<Content::NoText>(read->value)) << clipboard_content_summary(*read);
    // A lower bound, as the owner may list other targets beside the picture.
    EXPECT_GE(std::get<Content::NoText>(read->value).formats, 1u);
}

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersMakesReadsBusyButNotWrites) {
    ::Display* silent = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(silent, nullptr);
    Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    // This client owns the selection but never handles its events, so a request for the text stays
    // unanswered.
    XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
    // Xlib buffers requests. The sync makes the server process the new ownership before the
    // service reads.
    XSync(silent, False);
    auto read = service_->read_text();
    ASSERT_FALSE(read);
    EXPECT_TRUE(std::holds_alternative<ClipboardError::Busy>(read.error().value)) << read.error().text();
    // Taking the selection over needs no answer from the old owner.
    EXPECT_TRUE(service_->write_text("taken over"));
    EXPECT_EQ(run("xclip -selection clipboard -o"), "taken over");
    // Closed last: the end of the connection destroys the window and with it the ownership that
    // the read has to meet.
    XCloseDisplay(silent);
}

TEST(X11ClipboardStart, NoServerIsAStartFailureOfTheFirstUse) {
    // A plain TEST, as it needs no Xvfb. The constructor reports nothing, and the failed
    // connection comes out as the error of the first call.
    ClipboardThreadService service(platform::make_x11_clipboard(":987654"));
    auto changes = service.subscribe_changes();
    ASSERT_FALSE(changes);
    EXPECT_NE(changes.error().find("cannot connect to the X server"), std::string::npos) << changes.error();
}

TEST_F(X11Clipboard, ALostServerEndsTheListener) {
    auto changes = service_->subscribe_changes();
    ASSERT_TRUE(changes);
    server_->kill();
    auto end = changes->blocking_recv_for(5s);
    ASSERT_FALSE(end);
    // The reason is checked too, since a missing value alone could also mean that the five seconds
    // ran out.
    EXPECT_EQ(end.error().why, base::rt::RecvError::closed);
}

}  // namespace
}  // namespace halvern::clipboard

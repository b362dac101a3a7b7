/*
 * Binds, connects and looks up Unix domain sockets in temporary folders of exact path length, on
 * both sides of the 107 bytes a socket address holds. The folder helper sets the length, so each
 * test chooses whether its path fits the address or needs another way in. The first test sends a
 * byte through each connection, the second reads the errors of failed connects, and the third
 * takes the single-instance calls through a long runtime folder.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/local_socket.hpp"
#include "platform/single_instance.hpp"
#include "platform/testing/temp_dir.hpp"

namespace hp = halvern::platform;
namespace fs = std::filesystem;

namespace {

// A socket descriptor closed at the end of its scope.
struct Socket {
    // A failed socket() leaves -1 here, which the destructor skips.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// A folder under `root` whose path is `length` bytes long.
fs::path folder_of_length(const fs::path& root, std::size_t length) {
    fs::path folder = root;
    // The separator takes one byte, so a part is added only while two or more are missing. From a
    // 30-byte root to 400: 200 characters give 231, then 168 give 400. A root already at or past
    // the length comes back as it is, and one a single byte short stays so.
    while (folder.native().size() + 1 < length) {
        const std::size_t left = length - folder.native().size() - 1;
        // 200 keeps each part under the 255 bytes Linux file systems commonly allow one name.
        folder /= std::string(std::min<std::size_t>(left, 200), 'r');
    }
    fs::create_directories(folder);
    return folder;
}

}  // namespace

TEST(LocalSocket, AListenerIsReachedByItsPathWhateverItsLength) {
    struct Case {
        const char* name;
        std::size_t folder_length;
    };
    const Case cases[] = {
        {"a short folder: the path as it is", 40},
        {"a path one byte short of the address's limit", 107 - 44 - 1},
        {"a path of 107 bytes, the most the address holds", 107 - 44},
        {"a folder of 64 bytes: the hand-over socket is over the limit", 64},
        {"a folder of a few hundred bytes", 400},
    };
    hp::TempDir root;
    // 43 bytes, 44 with the separator before it: a 63-byte folder gives a path of exactly 107, a
    // 64-byte one 108.
    const std::string name = "com.halvern.agent-sic.com.halvern.agent-siw";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A subfolder for each length, so no case binds where an earlier one left its socket file.
        const fs::path path = folder_of_length(root.path() / std::to_string(c.folder_length), c.folder_length) / name;
        Socket listener;
        auto bound = hp::bind_local_socket(listener.fd, path);
        ASSERT_TRUE(bound) << bound.error().display();
        ASSERT_EQ(::listen(listener.fd, 1), 0);
        EXPECT_TRUE(fs::is_socket(path)) << "the socket file is where its path says";
        Socket client;
        // The backlog completes this connect before accept4 runs, so one thread can play both
        // ends.
        auto connected = hp::connect_local_socket(client.fd, path);
        ASSERT_TRUE(connected) << connected.error().display();
        const int served = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(served, 0);
        char byte = 'h';
        EXPECT_EQ(::send(client.fd, &byte, 1, MSG_NOSIGNAL), 1);
        char got = 0;
        EXPECT_EQ(::recv(served, &got, 1, 0), 1);
        EXPECT_EQ(got, 'h');
        ::close(served);
    }
}

TEST(LocalSocket, WhatCannotBeReachedIsAnErrorThatSaysWhy) {
    hp::TempDir root;
    const fs::path long_folder = folder_of_length(root.path() / "f", 120);
    struct Case {
        const char* name;
        fs::path path;
        const char* said;
    };
    const Case cases[] = {
        {"a name longer than any address", long_folder / std::string(120, 'n'),
         "the socket's name alone is longer than a socket address holds"},
        {"a long path in a folder that does not exist", long_folder / "missing" / "socket",
         "its folder cannot be opened"},
        {"a long path nobody listens at", long_folder / "nobody", "connect "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket s;
        auto connected = hp::connect_local_socket(s.fd, c.path);
        ASSERT_FALSE(connected);
        // Both the reason and the full path the caller gave must be in the text, whatever address
        // was used to get there.
        EXPECT_NE(connected.error().display().find(c.said), std::string::npos) << connected.error().display();
        EXPECT_NE(connected.error().display().find(c.path.string()), std::string::npos) << connected.error().display();
    }
}

TEST(LocalSocket, TheHandOverSocketListensAndAnswersInALongRuntimeFolder) {
    hp::TempDir root;
    const fs::path runtime = folder_of_length(root.path(), 68);
    const auto names = hp::instance_names("com.halvern.agent");
    // Guards the test itself: with a shorter path the lookup below would pass without touching the
    // long-path case.
    ASSERT_GT(hp::instance_socket_path(runtime, names).native().size(), 107u);
    auto listening = hp::listen_instance_window(runtime, names);
    ASSERT_TRUE(listening) << listening.error().display();
    auto window = hp::find_instance_window(runtime, names);
    EXPECT_TRUE(window.has_value()) << "a later launch finds the window's socket";
    ::close(*listening);
}

#pragma once
// For tests that must look from another process (a younger one, another
// uid): `body` runs in a forked child, and what it returns is what the
// test reads back once the child has ended.

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace halvern::platform {

template <class Body>
std::string output_of_child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string text = body();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return out;
}

}  // namespace halvern::platform

#include "app/src/start/startup/test_commands.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "app/src/start/startup/log_target.hpp"
#include "app/src/start/startup/test_hooks.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "platform/local_socket.hpp"
#include "platform/shell/command_call.hpp"

namespace halvern::app::startup {

namespace {

// A line longer than this is no call of the page's.
constexpr std::size_t kMaxLine = 1 << 20;
// How long one call may take before its client is told so.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The page's answer to one line.
std::string answer_line(platform::shell::AppHandle& app, std::string_view line) {
    auto call = read_test_call(line);
    if (!call) return platform::shell::error_answer(call.error().display());
    if (call->test_hook) return answer_test_hook(app, *call->test_hook, call->ms);
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    if (call->script) {
        auto posted = app.run_on_main_thread([&app, promise, script = *call->script, label = call->window] {
            auto* window = app.get_window(label);
            if (!window) {
                promise->set_value(platform::shell::error_answer("no window " + label));
                return;
            }
            window->evaluate_script(script, [promise](base::Result<std::string> value) {
                if (!value) {
                    promise->set_value(platform::shell::error_answer(value.error().display()));
                    return;
                }
                base::json::Writer w;
                w.begin_object();
                w.member("ok", *value);
                w.end_object();
                promise->set_value(w.take());
            });
        });
        if (!posted) return platform::shell::error_answer(posted.error().display());
        if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
            return platform::shell::error_answer("no answer within 30 s");
        }
        return answer.get();
    }
    platform::shell::CommandCall page_call{
        call->command, call->args, false, call->window,
        platform::shell::CommandReply([promise](std::string text) { promise->set_value(std::move(text)); })};
    auto posted = app.run_on_main_thread(
        [&app, page_call = std::move(page_call)]() mutable { app.call(std::move(page_call)); });
    if (!posted) return platform::shell::error_answer(posted.error().display());
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
        return platform::shell::error_answer("no answer within 30 s");
    }
    return answer.get();
}

void serve_client(platform::shell::AppHandle& app, int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!write_all(fd, answer_line(app, line) + "\n")) {
                ::close(fd);
                return;
            }
        }
        if (buffer.size() > kMaxLine) break;
    }
    ::close(fd);
}

}  // namespace

base::Result<TestCall> read_test_call(std::string_view line) {
    auto value = base::json::parse(line);
    if (!value) return base::fail(value.error().to_error());
    if (!value->is_object()) return base::fail("a call is a JSON object");
    TestCall call;
    const auto* cmd = value->find("cmd");
    const auto* script = value->find("eval");
    if (const auto* hook = value->find("test"); hook && !cmd) {
        if (!hook->is_string()) return base::fail("`test`: a hook name is needed");
        call.test_hook = hook->as_string();
        if (const auto* ms = value->find("ms")) {
            if (!ms->is_u64()) return base::fail("`ms`: expected whole milliseconds");
            call.ms = ms->as_u64();
        }
        return call;
    }
    if (script && !cmd) {
        if (!script->is_string() || script->as_string().empty()) return base::fail("`eval`: a script is needed");
        call.script = script->as_string();
    } else {
        if (!cmd || !cmd->is_string() || cmd->as_string().empty()) return base::fail("`cmd`: a command name is needed");
        call.command = cmd->as_string();
    }
    if (const auto* args = value->find("args")) call.args = base::json::to_string(*args);
    if (const auto* window = value->find("window")) {
        if (!window->is_string()) return base::fail("`window`: expected a label");
        call.window = window->as_string();
    }
    return call;
}

base::Result<void> serve_test_commands(platform::shell::AppHandle& app, const std::filesystem::path& path) {
    const std::string text = path.string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(fmt::format("socket: {}", std::strerror(errno)));
    ::unlink(text.c_str());
    // Only this user may connect: the socket is made under a 0077 mask.
    const mode_t before = ::umask(0077);
    auto bound = platform::bind_local_socket(fd, path);
    ::umask(before);
    if (!bound) {
        ::close(fd);
        return base::fail(bound.error());
    }
    if (::listen(fd, 4) != 0) {
        auto error = base::fail(fmt::format("{}: {}", text, std::strerror(errno)));
        ::close(fd);
        return error;
    }
    auto* handle = &app;
    auto started = base::detached_thread_starter()("halvern-test-commands", [handle, fd] {
        for (;;) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            (void)base::detached_thread_starter()("halvern-test-client", [handle, client] { serve_client(*handle, client); });
        }
    });
    if (!started) {
        ::close(fd);
        return base::fail(started.error());
    }
    HLOG_WARN(kTarget, "test commands: the page's commands are taken from a socket (a development build's tests)",
              {"socket", text});
    return {};
}

}  // namespace halvern::app::startup

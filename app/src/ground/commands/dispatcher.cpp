#include "app/src/ground/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/log/log.hpp"

namespace halvern::app::commands {

namespace {

void settle(const platform::shell::CommandReply& reply, const Answer& answer) {
    if (answer) {
        reply.ok(*answer);
    } else {
        reply.fail(answer.error());
    }
}

// The task of one asynchronous call: its inputs are decoded and its body
// runs here; the reply travels with the task, so a task dropped unfinished
// still answers (with the dropped text).
base::rt::Awaitable<void> run_async(AsyncBody body, CallInputs inputs, platform::shell::CommandReply reply) {
    std::string name = inputs.command();
    Answer answer = std::unexpected(std::string());
    try {
        answer = co_await body(std::move(inputs));
    } catch (const std::exception& e) {
        answer = std::unexpected(fmt::format("command {} failed: {}", name, e.what()));
    } catch (...) {
        answer = std::unexpected(fmt::format("command {} failed", name));
    }
    settle(reply, answer);
}

}  // namespace

Dispatcher::Dispatcher(std::optional<base::rt::Executor> executor) : executor_(std::move(executor)) {}

bool Dispatcher::plain(std::string_view name, PlainBody body) {
    const CommandSpec* spec = find_command(name);
    if (!spec || spec->runs != Runs::Plain) return false;
    plain_.insert_or_assign(std::string(name), std::move(body));
    return true;
}

bool Dispatcher::async(std::string_view name, AsyncBody body) {
    const CommandSpec* spec = find_command(name);
    if (!spec || spec->runs != Runs::Async) return false;
    async_.insert_or_assign(std::string(name), std::move(body));
    return true;
}

std::string Dispatcher::not_available(std::string_view name) {
    return fmt::format("command {} is not available in this build", name);
}

bool Dispatcher::dispatch_command(platform::shell::AppHandle& app, platform::shell::CommandCall& call) const {
    const CommandSpec* spec = find_command(call.command);
    if (!spec) return false;
    if (spec->runs == Runs::Plain) {
        auto it = plain_.find(spec->name);
        if (it == plain_.end()) {
            call.reply.fail(not_available(spec->name));
            return true;
        }
        CallInputs inputs(&app, call);
        Answer answer = std::unexpected(std::string());
        try {
            answer = it->second(inputs);
        } catch (const std::exception& e) {
            answer = std::unexpected(fmt::format("command {} failed: {}", spec->name, e.what()));
        } catch (...) {
            answer = std::unexpected(fmt::format("command {} failed", spec->name));
        }
        settle(call.reply, answer);
        return true;
    }
    auto it = async_.find(spec->name);
    if (it == async_.end() || !executor_) {
        call.reply.fail(not_available(spec->name));
        return true;
    }
    (void)base::rt::spawn(*executor_, std::string("halvern-command-") + std::string(spec->name),
                          run_async(it->second, CallInputs(&app, call), call.reply));
    return true;
}

}  // namespace halvern::app::commands

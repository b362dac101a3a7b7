#pragma once
// The page's one way in: `dispatch_command` matches the call's name byte for
// byte against the program's command table, and runs the command's body at
// once (plain commands) or in a task of its own on the async runtime
// (asynchronous ones, whose answers may come in any order). Each call it
// handles is answered exactly once; a name it does not know is left to the
// shell, which answers that the command is not found.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/src/ground/commands/inputs.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/task.hpp"
#include "platform/shell/command_call.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::commands {

enum class Runs { Plain, Async };

struct CommandSpec {
    std::string_view name;
    Runs runs;
};

// The 56 commands, in the order the page's views group them.
[[nodiscard]] std::span<const CommandSpec> command_table();
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// A command's answer: its result as JSON text ("null" for none), or its
// failure text.
using Answer = std::expected<std::string, std::string>;
[[nodiscard]] inline Answer null_answer() { return std::string("null"); }

using PlainBody = std::function<Answer(CallInputs&)>;
using AsyncBody = std::function<base::rt::Awaitable<Answer>(CallInputs)>;

class Dispatcher {
public:
    // Asynchronous commands are spawned on `executor`; without one they
    // fail as not available.
    explicit Dispatcher(std::optional<base::rt::Executor> executor = std::nullopt);

    // A body for a name of the table, of the table's kind; false otherwise.
    bool plain(std::string_view name, PlainBody body);
    bool async(std::string_view name, AsyncBody body);

    // True when the name is a command: the call is then answered, now or by
    // its task. False leaves the call unanswered.
    bool dispatch_command(platform::shell::AppHandle& app, platform::shell::CommandCall& call) const;

    // The failure of a command whose body this build does not have yet.
    [[nodiscard]] static std::string not_available(std::string_view name);

private:
    std::optional<base::rt::Executor> executor_;
    std::map<std::string, PlainBody, std::less<>> plain_;
    std::map<std::string, AsyncBody, std::less<>> async_;
};

}  // namespace halvern::app::commands

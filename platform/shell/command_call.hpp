#pragma once
// One call of the page: the command's name, its argument text, the window
// it came from, and the way back. A call is answered exactly once: the first
// answer goes to the page, later ones are dropped, and a call whose every
// copy is gone without an answer (a task cancelled, a body that threw) is
// answered with a failure then.

#include <functional>
#include <memory>
#include <string>

namespace halvern::platform::shell {

class CommandReply {
public:
    // Takes the answer as the page reads it: {"ok":value} or {"error":text}.
    using Deliver = std::function<void(std::string answer)>;

    CommandReply() = default;
    explicit CommandReply(Deliver deliver);

    // `json` is the result's JSON text ("null" for none).
    void ok(std::string json) const;
    void fail(std::string text) const;
    // An answer already in the page's form.
    void answer(std::string text) const;
    [[nodiscard]] bool answered() const;

    // The text a call gets when it is dropped without an answer.
    static constexpr const char* kDropped = "the command ended without an answer";

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct CommandCall {
    std::string command;
    // The arguments' JSON text; with `bytes` set, a raw payload instead.
    std::string args;
    bool bytes = false;
    // The calling window's label ("" when it is not a webview window).
    std::string window;
    CommandReply reply;
};

// The page's answer text for an outcome.
[[nodiscard]] std::string ok_answer(const std::string& json);
[[nodiscard]] std::string error_answer(const std::string& text);

}  // namespace halvern::platform::shell

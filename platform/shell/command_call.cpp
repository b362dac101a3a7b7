/*
 * Carries a command's outcome back to the page. Copies of a reply share one State, and the first
 * answer through it wins. When the last copy goes with nothing delivered, the State's destructor
 * sends the kDropped failure itself.
 */
#include "platform/shell/command_call.hpp"

#include <atomic>

#include "base/json/writer.hpp"

namespace halvern::platform::shell {

struct CommandReply::State {
    Deliver deliver;
    std::atomic<bool> done{false};

    void answer(std::string text) {
        // The exchange reads and sets the flag in one step, so of two threads answering together
        // just one sees false and delivers.
        if (done.exchange(true)) return;
        if (deliver) deliver(std::move(text));
    }
    ~State() {
        if (!done.load()) answer(error_answer(kDropped));
    }
};

CommandReply::CommandReply(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void CommandReply::ok(std::string json) const {
    if (state_) state_->answer(ok_answer(json));
}

void CommandReply::fail(std::string text) const {
    if (state_) state_->answer(error_answer(text));
}

void CommandReply::answer(std::string text) const {
    if (state_) state_->answer(std::move(text));
}

bool CommandReply::answered() const { return state_ && state_->done.load(); }

std::string ok_answer(const std::string& json) { return "{\"ok\":" + json + "}"; }

std::string error_answer(const std::string& text) {
    std::string out = "{\"error\":";
    base::json::append_string(out, text);
    out += "}";
    return out;
}

}  // namespace halvern::platform::shell

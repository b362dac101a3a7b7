#include "platform/linux/x11_still_look.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace halvern::platform::x11 {
namespace {

// An answer that XCB took in while it flushed or read other input shows
// nothing on the connection: an open question is looked at often (it is
// answered within milliseconds, or is a server that stopped).
constexpr auto kAnswerLook = std::chrono::milliseconds(10);
constexpr auto kSilentLook = std::chrono::milliseconds(100);

}  // namespace

void tell_display_stopped(std::string_view target) {
    HLOG_DYN(::halvern::log::Level::Warn, target,
             "capture: the display stopped answering; no picture is sent until it answers",
             {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(StillScreen::kAnswerWithin).count()});
}

void tell_display_answers(std::string_view target) {
    HLOG_DYN(::halvern::log::Level::Info, target, "capture: the display answers again; its pictures are sent again");
}

bool StillLook::look(xcb_connection_t* c, TimePoint now, bool waiting) {
    bool repeat = false;
    if (auto reply = ask_.poll(c)) {
        auto heard = still_.answered(now);
        if (heard.again) tell_display_answers(target_);
        repeat = heard.repeat;
    } else if (still_.fell_silent(now)) {
        tell_display_stopped(target_);
    }
    if (!waiting && !repeat && still_.ask_due(now)) {
        ask_.ask(xcb_get_input_focus(c));
        xcb_flush(c);
        still_.asked(now);
    }
    return repeat;
}

StillLook::TimePoint StillLook::look_by(TimePoint now, TimePoint until) const {
    if (auto look = still_.next_look(); look && *look > now) until = std::min(until, *look);
    if (still_.asking()) until = std::min(until, now + (still_.silent() ? kSilentLook : kAnswerLook));
    return until;
}

void StillLook::note_silence() {
    if (still_.note_silence()) tell_display_stopped(target_);
}

void StillLook::note_answer() {
    if (still_.note_answer()) tell_display_answers(target_);
}

}  // namespace halvern::platform::x11

#pragma once
// The round trip of an X11 capture source that tells a still picture from a
// server that stopped (see still_screen.hpp), shared by the monitor and the
// window sources. Its question is asked on the XCB connection and looked at
// without waiting, so that a stopped server never holds the capture thread.

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/linux/still_screen.hpp"
#include "platform/linux/xcb_reply.hpp"

namespace halvern::platform::x11 {

// A reply asked for on the connection and not yet read: looked at without
// waiting, so that a server that stopped never holds the capture thread.
template <class Cookie, class Reply>
class OpenQuestion {
public:
    [[nodiscard]] bool open() const { return cookie_.has_value(); }
    void ask(Cookie cookie) { cookie_ = cookie; }
    // The reply once it came (null for an error or a lost connection);
    // none while it is still awaited.
    std::optional<std::unique_ptr<Reply, FreeReply>> poll(xcb_connection_t* c) {
        if (!cookie_) return std::nullopt;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (!xcb_poll_for_reply(c, cookie_->sequence, &reply, &error)) return std::nullopt;
        cookie_.reset();
        std::free(error);
        return std::unique_ptr<Reply, FreeReply>(static_cast<Reply*>(reply));
    }

private:
    std::optional<Cookie> cookie_;
};

// What a source says once when its display stops answering, and once when
// it answers again; `target` is the source's log target.
void tell_display_stopped(std::string_view target);
void tell_display_answers(std::string_view target);

// One source's look at a still picture: the state of StillScreen with its
// question on the connection.
class StillLook {
public:
    using TimePoint = StillScreen::TimePoint;

    explicit StillLook(std::string_view target) : target_(target) {}

    // Reads the open question's answer, tells a silence that began, and
    // asks again when a repeat is due and no change is `waiting` to be
    // given. True when the unchanged picture is to be given again.
    [[nodiscard]] bool look(xcb_connection_t* c, TimePoint now, bool waiting);
    // A picture (a change or a repeat) was given at `now`.
    void given(TimePoint now) { still_.given(now); }
    // The latest time a wait that would end at `until` should look again.
    [[nodiscard]] TimePoint look_by(TimePoint now, TimePoint until) const;

    // Another request of the source's went unanswered past the deadline, or
    // was answered after that: told once, whichever request found it.
    void note_silence();
    void note_answer();

private:
    std::string_view target_;
    StillScreen still_;
    OpenQuestion<xcb_get_input_focus_cookie_t, xcb_get_input_focus_reply_t> ask_;
};

}  // namespace halvern::platform::x11

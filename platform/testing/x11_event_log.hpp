#pragma once
// A test window that takes the keyboard focus and logs every key, button
// and motion event it gets (keycode, modifier state, keysym in the event's
// group, pointer position), through a connection of its own.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace halvern::platform {

struct XLoggedEvent {
    enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion } kind = Motion;
    unsigned keycode = 0;  // keys
    unsigned button = 0;   // buttons
    unsigned state = 0;    // modifier and group state of the event
    std::uint64_t keysym = 0;
    int x = 0, y = 0;  // root position
};

class XEventLog {
public:
    // A window covering (x, y, w, h) that takes the focus.
    XEventLog(const std::string& display, int x, int y, unsigned w, unsigned h);
    ~XEventLog();
    XEventLog(const XEventLog&) = delete;
    XEventLog& operator=(const XEventLog&) = delete;

    [[nodiscard]] bool ok() const { return dpy_ != nullptr; }
    // Reads events until `count` are logged in all or `limit` has passed.
    // Events already logged count. The limit only bounds a failing test:
    // on a loaded machine the events of a batch may take seconds to come.
    const std::vector<XLoggedEvent>& wait_for(std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));
    // Reads what has arrived once the server answered a round trip.
    const std::vector<XLoggedEvent>& settle();
    void clear() { events_.clear(); }
    [[nodiscard]] const std::vector<XLoggedEvent>& events() const { return events_; }
    // Key presses only, as keysyms.
    [[nodiscard]] std::vector<std::uint64_t> typed() const;

private:
    void read_pending();
    void* dpy_ = nullptr;
    void* xkb_ = nullptr;  // the keymap as last read
    int xkb_event_base_ = -1;
    unsigned long window_ = 0;
    std::vector<XLoggedEvent> events_;
};

}  // namespace halvern::platform

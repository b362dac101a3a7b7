#include <X11/XKBlib.h>

#include <mutex>

#include "platform/keyboard_repeat.hpp"
#include "platform/linux/x11_display.hpp"

namespace halvern::platform {
namespace {

class X11KeyboardRepeat final : public KeyboardRepeat {
public:
    explicit X11KeyboardRepeat(x11::Display d) : display_(std::move(d)) {}

    base::Result<std::int32_t> keyboard_delay() override {
        auto rate = read();
        if (!rate) return base::fail(std::move(rate.error()));
        return delay_setting_for(rate->delay_ms);
    }
    base::Result<std::uint32_t> keyboard_speed() override {
        auto rate = read();
        if (!rate) return base::fail(std::move(rate.error()));
        return speed_setting_for(rate->interval_ms);
    }

private:
    struct Rate {
        unsigned delay_ms = 0;
        unsigned interval_ms = 0;
    };

    // The server's present values: the owner may change them at any time.
    base::Result<Rate> read() {
        std::lock_guard lock(mutex_);
        if (display_.lost()) return base::fail("the X server is gone");
        Rate rate;
        if (!XkbGetAutoRepeatRate(display_.get(), XkbUseCoreKbd, &rate.delay_ms, &rate.interval_ms)) {
            return base::fail("XkbGetAutoRepeatRate failed (no XKB on this X server?)");
        }
        return rate;
    }

    std::mutex mutex_;
    x11::Display display_;
};

}  // namespace

base::Result<std::unique_ptr<KeyboardRepeat>> open_x11_keyboard_repeat(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return base::fail(std::move(d.error()));
    return std::unique_ptr<KeyboardRepeat>(new X11KeyboardRepeat(std::move(*d)));
}

}  // namespace halvern::platform

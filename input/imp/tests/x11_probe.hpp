#pragma once
// X calls of the XTest tests behind a plain interface, so that the test
// itself includes no X header (its macros clash with ordinary names).

#include <cstdint>
#include <string>
#include <vector>

namespace halvern::input::testing {

class XProbe {
public:
    explicit XProbe(const std::string& display);
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;
    [[nodiscard]] bool ok() const { return dpy_ != nullptr; }

    void pointer_without_acceleration();
    void auto_repeat(unsigned delay_ms, unsigned interval_ms);
    void lock_group(unsigned group);
    // Every printable character on levels 1 to 3 of the group's keys, as UTF-8.
    [[nodiscard]] std::string printable_of_group(unsigned group);
    // The whole core keymap.
    [[nodiscard]] std::vector<std::uint64_t> keymap();

private:
    void* dpy_ = nullptr;
};

[[nodiscard]] char32_t keysym_to_utf32(std::uint64_t keysym);

}  // namespace halvern::input::testing

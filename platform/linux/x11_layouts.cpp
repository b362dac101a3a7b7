#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/keyboard_layouts.hpp"
#include "platform/linux/x11_display.hpp"

namespace halvern::platform {
namespace {

// No XKB names property is longer than this (bytes).
constexpr long kNamesCap = 4096;

struct RulesNames {
    std::vector<std::string> layouts;
    std::string options;
};

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto end = s.find(sep, start);
        if (end == std::string_view::npos) end = s.size();
        out.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class X11Layouts final : public LayoutHost {
public:
    X11Layouts(x11::Display display, xcb_connection_t* conn, xkb_context* ctx, std::int32_t device)
        : display_(std::move(display)), conn_(conn), ctx_(ctx), device_(device) {
        // The keymap is read again only after the server announced a change.
        int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(display_.get(), &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
            constexpr unsigned kKeymapNotices = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
            XkbSelectEvents(display_.get(), XkbUseCoreKbd, kKeymapNotices, kKeymapNotices);
        } else {
            xkb_event_base_ = -1;
        }
    }
    ~X11Layouts() override {
        keymap_.reset();
        xkb_context_unref(ctx_);
        xcb_disconnect(conn_);
    }

    std::optional<LayoutHandle> focused_layout() override {
        std::lock_guard lock(mutex_);
        XkbStateRec state{};
        if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
        return handle(state.group, names());
    }

    std::optional<std::uint64_t> focused_window() override {
        std::lock_guard lock(mutex_);
        Window w = 0;
        int revert = 0;
        XGetInputFocus(display_.get(), &w, &revert);
        if (w == None || w == PointerRoot) return std::nullopt;
        return w;
    }

    std::vector<LayoutHandle> list_layouts() override {
        std::lock_guard lock(mutex_);
        xkb_keymap* km = keymap();
        std::vector<LayoutHandle> out;
        if (!km) return out;
        RulesNames n = names();
        for (xkb_layout_index_t g = 0; g < xkb_keymap_num_layouts(km); ++g) out.push_back(handle(g, n));
        return out;
    }

    std::optional<KeyForChar> key_for_char(char16_t unit, LayoutHandle layout) override {
        std::lock_guard lock(mutex_);
        xkb_keymap* km = keymap();
        if (!km) return std::nullopt;
        const auto group = static_cast<xkb_layout_index_t>(layout >> 32);
        const Mods m = mods(km);
        // The main block's keys first, as the system's own lookup prefers
        // them: "*" is Shift+8, not the keypad's.
        auto main_block = [](xkb_keycode_t kc) {
            const std::uint32_t scan = kc - 8;
            const bool keypad = scan == 0x37 || (scan >= 0x47 && scan <= 0x53);
            return scan >= 1 && scan <= 0x58 && !keypad;
        };
        for (int pass = 0; pass < 2; ++pass)
        for (xkb_level_index_t level = 0; level < 8; ++level) {
            for (xkb_keycode_t kc = 8; kc <= 8 + 255; ++kc) {
                if (main_block(kc) != (pass == 0)) continue;
                if (level >= xkb_keymap_num_levels_for_key(km, kc, group)) continue;
                const xkb_keysym_t* syms = nullptr;
                int n = xkb_keymap_key_get_syms_by_level(km, kc, group, level, &syms);
                if (n != 1 || xkb_keysym_to_utf32(syms[0]) != unit) continue;
                std::array<xkb_mod_mask_t, 8> masks{};
                size_t count = xkb_keymap_key_get_mods_for_level(km, kc, group, level, masks.data(), masks.size());
                for (size_t i = 0; i < count; ++i) {
                    if (masks[i] & m.lock) continue;  // the Caps Lock variant of a level
                    std::uint8_t state = 0;
                    if (masks[i] & m.shift) state |= 1;
                    // AltGr is the right Alt key: a third level that key
                    // does not reach in this group needs other modifiers.
                    if (masks[i] & m.level3) state |= right_alt_is_level3(km, group) ? 6 : 8;
                    if (masks[i] & m.control) state |= 2;
                    if (masks[i] & m.alt) state |= 4;
                    if (masks[i] & ~(m.shift | m.level3 | m.control | m.alt)) state |= 8;
                    return KeyForChar{static_cast<std::uint8_t>(kc - 8), state};
                }
            }
        }
        return std::nullopt;
    }

    std::uint16_t scan_code_for_key(std::uint8_t vk, LayoutHandle) override {
        // The main block's X keycodes are its set-1 codes + 8.
        return vk >= 1 && vk <= 0x58 ? vk : 0;
    }

    CharForKey char_for_key(std::uint8_t vk, std::uint16_t, KeyModifiers mods_in, LayoutHandle layout) override {
        std::lock_guard lock(mutex_);
        xkb_keymap* km = keymap();
        if (!km) return {};
        const Mods m = mods(km);
        xkb_state* st = xkb_state_new(km);
        if (!st) return {};
        xkb_state_update_mask(st, (mods_in.shift ? m.shift : 0) | (mods_in.altgr ? m.level3 : 0), 0,
                              mods_in.caps ? m.lock : 0, 0, 0, static_cast<xkb_layout_index_t>(layout >> 32));
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(st, static_cast<xkb_keycode_t>(vk) + 8);
        xkb_state_unref(st);
        if (sym >= XKB_KEY_dead_grave && sym <= XKB_KEY_dead_greek) return {CharForKey::Dead, 0};
        const std::uint32_t cp = xkb_keysym_to_utf32(sym);
        if (cp == 0 || cp > 0xFFFF) return {};
        return {CharForKey::Unit, static_cast<char16_t>(cp)};
    }

    bool caps_lock_on() override {
        std::lock_guard lock(mutex_);
        XkbStateRec state{};
        if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) return false;
        return (state.locked_mods & LockMask) != 0;
    }

    std::optional<std::string> request_layout(LayoutHandle layout) override {
        std::lock_guard lock(mutex_);
        if (!XkbLockGroup(display_.get(), XkbUseCoreKbd, static_cast<unsigned>(layout >> 32))) {
            return std::string("the window refused the request (an administrator window?)");
        }
        XSync(display_.get(), False);
        return std::nullopt;
    }

    HotkeyValues hotkey_values() override {
        std::lock_guard lock(mutex_);
        RulesNames n = names();
        std::string_view value = "3";  // X has no default switch
        for (const auto& opt : split(n.options, ',')) {
            if (opt == "grp:alt_shift_toggle") value = "1";
            if (opt == "grp:ctrl_shift_toggle") value = "2";
        }
        return HotkeyValues{std::string(value), std::nullopt};
    }

private:
    struct KeymapFree {
        void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
    };
    using Keymap = std::unique_ptr<xkb_keymap, KeymapFree>;

    struct Mods {
        xkb_mod_mask_t shift = 0, lock = 0, control = 0, alt = 0, level3 = 0;
    };

    static bool right_alt_is_level3(xkb_keymap* km, xkb_layout_index_t group) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(km, 100 + 8, group, 0, &syms);
        return n == 1 && syms[0] == XKB_KEY_ISO_Level3_Shift;
    }

    static Mods mods(xkb_keymap* km) {
        auto bit = [&](const char* name) -> xkb_mod_mask_t {
            xkb_mod_index_t i = xkb_keymap_mod_get_index(km, name);
            return i == XKB_MOD_INVALID ? 0 : (1u << i);
        };
        return Mods{bit(XKB_MOD_NAME_SHIFT), bit(XKB_MOD_NAME_CAPS), bit(XKB_MOD_NAME_CTRL), bit(XKB_MOD_NAME_ALT),
                    bit("Mod5")};
    }

    // The keymap as last read. The server's notice of a change is in our
    // connection by the time the client that made it has its answer, and is
    // taken before each use: a keymap set with setxkbmap is seen at once.
    xkb_keymap* keymap() {
        take_notices();
        if (!keymap_) keymap_.reset(xkb_x11_keymap_new_from_device(ctx_, conn_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
        return keymap_.get();
    }

    // Reads what both connections were sent without waiting for more, so
    // that the notices every client gets do not pile up.
    void take_notices() {
        ::Display* d = display_.get();
        XEventsQueued(d, QueuedAfterReading);
        while (XEventsQueued(d, QueuedAlready) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                keymap_.reset();
            } else if (xkb_event_base_ >= 0 && ev.type == xkb_event_base_) {
                const int kind = reinterpret_cast<const XkbAnyEvent*>(&ev)->xkb_type;
                if (kind == XkbMapNotify || kind == XkbNewKeyboardNotify) keymap_.reset();
            }
        }
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            if ((ev->response_type & 0x7F) == XCB_MAPPING_NOTIFY) keymap_.reset();
            std::free(ev);
        }
    }

    RulesNames names() {
        ::Display* d = display_.get();
        Atom prop = XInternAtom(d, "_XKB_RULES_NAMES", True);
        RulesNames out;
        if (prop == None) return out;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, kNamesCap / 4, False, XA_STRING, &type, &format,
                               &count, &after, &data) != Success ||
            !data) {
            return out;
        }
        std::string_view all(reinterpret_cast<const char*>(data), count);
        auto parts = split(all, '\0');
        if (parts.size() > 2) out.layouts = split(parts[2], ',');
        if (parts.size() > 4) out.options = parts[4];
        XFree(data);
        return out;
    }

    static LayoutHandle handle(std::uint32_t group, const RulesNames& n) {
        std::uint16_t lang = group < n.layouts.size() ? language_of_xkb_layout(n.layouts[group]) : 0;
        return (static_cast<LayoutHandle>(group) << 32) | lang;
    }

    std::mutex mutex_;
    x11::Display display_;
    xcb_connection_t* conn_;
    xkb_context* ctx_;
    std::int32_t device_;
    int xkb_event_base_ = -1;
    Keymap keymap_;
};

}  // namespace

std::uint16_t language_of_xkb_layout(std::string_view name) {
    static constexpr std::pair<std::string_view, std::uint16_t> kTable[] = {
        {"us", 0x0409}, {"gb", 0x0809}, {"de", 0x0407}, {"ru", 0x0419}, {"fr", 0x040C}, {"es", 0x0C0A},
        {"it", 0x0410}, {"pt", 0x0816}, {"br", 0x0416}, {"pl", 0x0415}, {"ua", 0x0422}, {"by", 0x0423},
        {"kz", 0x043F}, {"cz", 0x0405}, {"sk", 0x041B}, {"hu", 0x040E}, {"se", 0x041D}, {"no", 0x0414},
        {"dk", 0x0406}, {"fi", 0x040B}, {"nl", 0x0413}, {"be", 0x080C}, {"ch", 0x0807}, {"at", 0x0C07},
        {"tr", 0x041F}, {"gr", 0x0408}, {"il", 0x040D}, {"ara", 0x0401}, {"jp", 0x0411}, {"kr", 0x0412},
        {"cn", 0x0804}, {"ro", 0x0418}, {"bg", 0x0402}, {"rs", 0x081A}, {"hr", 0x041A}, {"lt", 0x0427},
        {"lv", 0x0426}, {"ee", 0x0425},
    };
    for (const auto& [n, id] : kTable) {
        if (n == name) return id;
    }
    return 0;
}

base::Result<std::unique_ptr<LayoutHost>> open_x11_layouts(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return base::fail(std::move(d.error()));
    xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn) xcb_disconnect(conn);
        return base::fail("the X server refused a second connection for XKB");
    }
    if (!xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        xcb_disconnect(conn);
        return base::fail("the X server has no usable XKB");
    }
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (device < 0 || !ctx) {
        if (ctx) xkb_context_unref(ctx);
        xcb_disconnect(conn);
        return base::fail("the X server's core keyboard is unknown to XKB");
    }
    return std::unique_ptr<LayoutHost>(new X11Layouts(std::move(*d), conn, ctx, device));
}

}  // namespace halvern::platform

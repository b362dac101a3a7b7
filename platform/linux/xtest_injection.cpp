#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_keycodes.hpp"
#include "platform/linux/x11_pointer_track.hpp"
#include "platform/linux/x11_primary.hpp"
#include "platform/system_input.hpp"

namespace halvern::platform {
namespace {

using x11::evdev_for_scan;

constexpr const char* kTarget = "halvern_input::imp";
// Wheel data saturates at 2^31 units: without a cap one record would be
// millions of X clicks. Beyond this many clicks per axis and record the
// rest is dropped.
constexpr std::int64_t kMaxClicks = 508;

// Keys pressed by Virtual-Key code alone: Pause and the media keys.
std::optional<unsigned> evdev_for_vk(std::uint16_t vk) {
    switch (vk) {
        case 0x13: return 119u;
        case 0xAD: return 113u;
        case 0xAE: return 114u;
        case 0xAF: return 115u;
        case 0xB0: return 163u;
        case 0xB1: return 165u;
        case 0xB2: return 166u;
        case 0xB3: return 164u;
        default: return std::nullopt;
    }
}

bool server_acts_on(KeySym sym) {
    return (sym >= XF86XK_Switch_VT_1 && sym <= XF86XK_Switch_VT_12) || sym == XK_Terminate_Server;
}

// The keysym of a character: Latin-1 directly, the rest in the Unicode range.
KeySym keysym_for(char32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000 | c;
}

class XTestInjection final : public InputInjection {
public:
    explicit XTestInjection(x11::Display display)
        : display_(std::move(display)), track_(x11::PointerTrack::of(DisplayString(display_.get()))) {}
    ~XTestInjection() override { drop_keymap(); }
    XTestInjection(const XTestInjection&) = delete;
    XTestInjection& operator=(const XTestInjection&) = delete;

    SendOutcome send(std::span<const InputRecord> records) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return {0, "the X server connection is lost"};
        // Protocol errors are only possible where the keymap changes (text):
        // a plain move or key costs no round trip.
        bool text_batch = !remapped_.empty();
        for (const auto& record : records) {
            if (const auto* k = std::get_if<KeyRecord>(&record); k && (k->flags & key_flag::kUnicode)) text_batch = true;
        }
        std::optional<x11::ErrorTrap> trap;
        if (text_batch) trap.emplace(d);
        // A text keeps the spare keycodes the last call mapped, for what
        // they stand for or to map them again; other input puts them back.
        if (!has_text(records)) restore_spares(d);
        std::uint32_t inserted = 0;
        std::vector<char32_t> text;
        std::vector<std::uint32_t> text_at;  // the index of each character's first record
        char16_t high = 0;  // a high surrogate waiting for its pair, or 0
        std::uint32_t high_at = 0;
        // The first record a stop left unsent, once one did.
        std::optional<std::uint32_t> stopped_at;
        auto flush_text = [&] {
            if (!text.empty()) {
                const std::size_t typed = type_text(d, text);
                if (typed < text.size()) stopped_at = text_at[typed];
            }
            text.clear();
            text_at.clear();
            return !stopped_at;
        };
        for (std::uint32_t r = 0; r < records.size(); ++r) {
            const auto& record = records[r];
            if (const auto* k = std::get_if<KeyRecord>(&record); k && (k->flags & key_flag::kUnicode)) {
                if (!(k->flags & key_flag::kKeyUp)) {
                    char16_t u = static_cast<char16_t>(k->scan);
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        high = u;
                        high_at = r;
                    } else if (u >= 0xDC00 && u <= 0xDFFF) {
                        if (high != 0) {
                            text.push_back(0x10000 + ((char32_t(high) - 0xD800) << 10) + (u - 0xDC00));
                            text_at.push_back(high_at);
                        }
                        high = 0;
                    } else {
                        text.push_back(u);
                        text_at.push_back(r);
                        high = 0;
                    }
                }
                ++inserted;
                continue;
            }
            if (!flush_text()) break;
            if (const auto* m = std::get_if<MouseRecord>(&record)) {
                mouse(d, *m);
            } else {
                key(d, std::get<KeyRecord>(record));
            }
            ++inserted;
        }
        (void)flush_text();
        std::uint32_t stopped = 0;
        if (stopped_at) {
            inserted = *stopped_at;
            stopped = static_cast<std::uint32_t>(records.size()) - *stopped_at;
        }
        // In a batch the requests wait for its end and go out in one write;
        // a text batch is checked for errors now, so it is sent now.
        if (InjectionBatch::open() && !trap) {
            InjectionBatch::defer(this, [](InputInjection* self) { static_cast<XTestInjection*>(self)->flush(); });
        } else {
            XFlush(d);
        }
        if (trap) {
            if (auto r = trap->check("XTest"); !r) return {0, r.error().display()};
        }
        if (display_.lost()) return {0, "the X server connection is lost"};
        return {inserted, {}, stopped};
    }

    void flush() {
        std::lock_guard lock(mutex_);
        if (!display_.lost()) XFlush(display_.get());
    }

    // A round trip: the server has handled every request sent before it.
    void settle() override {
        std::lock_guard lock(mutex_);
        if (!display_.lost()) XSync(display_.get(), False);
    }

    ScreenSize screen_size() override {
        std::lock_guard lock(mutex_);
        return primary().second;
    }

    bool repeats_held_keys() const override { return true; }

private:
    // The primary monitor's origin and size, read again when the server
    // announced a change of its screens.
    std::pair<std::array<int, 2>, ScreenSize> primary() {
        ::Display* d = display_.get();
        // Looking for the notice reads the connection: at most every 200 ms.
        const auto now = std::chrono::steady_clock::now();
        if (primary_ && now - primary_checked_ < std::chrono::milliseconds(200)) return *primary_;
        primary_checked_ = now;
        take_notices(d);
        if (!primary_) {
            auto m = find_primary_monitor(d, "");
            if (!m) return {{0, 0}, {0, 0}};
            primary_ = std::pair{std::array<int, 2>{m->x, m->y},
                                 ScreenSize{static_cast<std::int32_t>(m->width), static_cast<std::int32_t>(m->height)}};
        }
        return *primary_;
    }

public:
    // Asks for the notices of screen and keyboard changes: what is read of
    // them is kept until one comes.
    void watch_changes() {
        ::Display* d = display_.get();
        int error_base = 0;
        if (XRRQueryExtension(d, &rr_event_base_, &error_base)) {
            XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
        } else {
            rr_event_base_ = -1;
        }
        int opcode = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(d, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
            constexpr unsigned kKeymapNotices = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
            XkbSelectEvents(d, XkbUseCoreKbd, kKeymapNotices, kKeymapNotices);
        } else {
            xkb_event_base_ = -1;
        }
    }

private:
    // Takes what the server has sent without waiting for more: a keyboard
    // or screen notice drops what was read of them. Every client gets the
    // keyboard's notices, so they are read here rather than left to pile up.
    void take_notices(::Display* d) {
        // Reads the connection once without sending what is buffered.
        XEventsQueued(d, QueuedAfterReading);
        while (XEventsQueued(d, QueuedAlready) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                drop_keymap();
            } else if (xkb_event_base_ >= 0 && ev.type == xkb_event_base_) {
                const int kind = reinterpret_cast<const XkbAnyEvent*>(&ev)->xkb_type;
                if (kind == XkbMapNotify) XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&ev));
                if (kind == XkbMapNotify || kind == XkbNewKeyboardNotify) drop_keymap();
            } else if (rr_event_base_ >= 0 && ev.type == rr_event_base_ + RRScreenChangeNotify) {
                primary_.reset();
            }
        }
    }

    // The keyboard map as last read, read again after a notice of a change.
    XkbDescPtr keymap(::Display* d) {
        if (keymap_) return keymap_;
        keymap_ = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
        server_keys_.reset();
        if (!keymap_) return nullptr;
        for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
            const KeySym* syms = XkbKeySymsPtr(keymap_, kc);
            for (int i = 0; i < XkbKeyNumSyms(keymap_, kc); ++i) {
                if (server_acts_on(syms[i])) server_keys_.set(static_cast<std::size_t>(kc));
            }
        }
        return keymap_;
    }

    void drop_keymap() {
        if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
        keymap_ = nullptr;
    }

    void mouse(::Display* d, const MouseRecord& m) {
        if (m.flags & mouse_flag::kMove) {
            if (m.flags & mouse_flag::kAbsolute) {
                auto [origin, size] = primary();
                if (size.width >= 1 && size.height >= 1) {
                    auto map = [](std::int32_t v, std::int32_t span) {
                        std::int64_t c = std::clamp<std::int64_t>(v, 0, 65535);
                        return static_cast<int>(c * span / 65536);
                    };
                    const int x = origin[0] + map(m.dx, size.width), y = origin[1] + map(m.dy, size.height);
                    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
                    track_->set(x, y);
                }
            } else if (m.dx != 0 || m.dy != 0) {
                XTestFakeRelativeMotionEvent(d, m.dx, m.dy, CurrentTime);
                track_->lose();
            }
        }
        const std::pair<std::uint32_t, std::pair<unsigned, bool>> buttons[] = {
            {mouse_flag::kLeftDown, {1, true}},   {mouse_flag::kLeftUp, {1, false}},
            {mouse_flag::kMiddleDown, {2, true}}, {mouse_flag::kMiddleUp, {2, false}},
            {mouse_flag::kRightDown, {3, true}},  {mouse_flag::kRightUp, {3, false}},
        };
        for (const auto& [flag, press] : buttons) {
            if (m.flags & flag) XTestFakeButtonEvent(d, press.first, press.second ? True : False, CurrentTime);
        }
        if (m.flags & mouse_flag::kWheel) wheel(d, wheel_carry_[0], m.data, 4, 5, "vertical");
        if (m.flags & mouse_flag::kHWheel) wheel(d, wheel_carry_[1], m.data, 7, 6, "horizontal");
    }

    void wheel(::Display* d, std::int64_t& carry, std::int32_t data, unsigned positive, unsigned negative,
               const char* axis) {
        carry += data;
        std::int64_t clicks = carry / 120;
        carry -= clicks * 120;
        std::int64_t n = clicks < 0 ? -clicks : clicks;
        if (n > kMaxClicks) {
            HLOG_TRACE(kTarget, "wheel clicks over the cap of one message dropped", {"axis", axis},
                       {"clicks", n}, {"sent", kMaxClicks});
            n = kMaxClicks;
        }
        unsigned button = clicks > 0 ? positive : negative;
        for (std::int64_t i = 0; i < n; ++i) {
            XTestFakeButtonEvent(d, button, True, CurrentTime);
            XTestFakeButtonEvent(d, button, False, CurrentTime);
        }
    }

    void key(::Display* d, const KeyRecord& k) {
        std::optional<unsigned> code = (k.flags & key_flag::kScanCode)
                                           ? evdev_for_scan(k.scan, (k.flags & key_flag::kExtended) != 0)
                                           : evdev_for_vk(k.vk);
        if (!code) return;
        const KeyCode keycode = static_cast<KeyCode>(*code + 8);
        const bool down = !(k.flags & key_flag::kKeyUp);
        if (down) {
            if (auto why = refused_press(d, keycode, *code)) {
                HLOG_DEBUG(kTarget, "key press refused on the X server: not sent", {"why", *why});
                return;
            }
        }
        XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
    }

    // Why a press must not reach the server: what the system refuses on the
    // device too, and every press whose keysym the X server acts on itself.
    // The keys held and the modifier state are asked of the server only for
    // the keys whose answer can refuse them (Delete, L, and keys with a
    // symbol the server acts on): every other press costs no round trip.
    std::optional<std::string> refused_press(::Display* d, KeyCode keycode, unsigned evdev) {
        if (evdev == 111 || evdev == 83 || evdev == 38) {
            char keys[32];
            XQueryKeymap(d, keys);
            auto down = [&](unsigned e) {
                unsigned kc = e + 8;
                return (keys[kc / 8] >> (kc % 8)) & 1;
            };
            const bool ctrl = down(29) || down(97);
            const bool alt = down(56) || down(100);
            const bool meta = down(125) || down(126);
            if ((evdev == 111 || evdev == 83) && ctrl && alt) return "Ctrl+Alt+Delete is not supported by remote input";
            if (evdev == 38 && meta) return "locking Windows is not supported by remote HID input";
        }
        take_notices(d);
        XkbDescPtr xkb = keymap(d);
        if (!xkb || !server_keys_.test(keycode)) return std::nullopt;
        XkbStateRec state{};
        if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        unsigned mods_out = 0;
        KeySym sym = NoSymbol;
        const unsigned core = XkbBuildCoreState(state.mods, state.group);
        XkbTranslateKeyCode(xkb, keycode, core, &mods_out, &sym);
        if (server_acts_on(sym)) return fmt::format("the X server acts on the keysym 0x{:x} itself", sym);
        return std::nullopt;
    }

    // A character goes by the key that types it in the current group, with
    // the Shift or third-level key added when needed, as long as what is
    // already held or locked does not change it; otherwise by a spare
    // keycode mapped to it. The spare keycodes are mapped in rounds: the
    // next characters no key types get as many keycodes as there are, and
    // when one comes that has none, its key with the held modifiers lifted
    // around it types it, or else a new round maps the keycodes again. A
    // client reads the mapping when it handles the event, not when the
    // server sent it, so a keycode already typed is mapped again only once
    // the server has taken its events and a moment has passed, and the
    // spare keycodes of a call are put back at the start of the next call
    // rather than at once. It stops before a character once the input the
    // text belongs to has ended (`InjectionStop`); how many characters it
    // typed.
    std::size_t type_text(::Display* d, const std::vector<char32_t>& text) {
        XkbStateRec state{};
        XkbGetState(d, XkbUseCoreKbd, &state);
        XkbDescPtr xkb = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
        if (!xkb) return text.size();
        const unsigned level3 = XkbKeysymToModifiers(d, XK_ISO_Level3_Shift);
        const KeyCode shift_key = XKeysymToKeycode(d, XK_Shift_L);
        const KeyCode level3_key = XKeysymToKeycode(d, XK_ISO_Level3_Shift);
        // The spare keycodes still mapped by the last call (and by this
        // call's texts before) stay this text's, for the characters they
        // stand for or mapped again for others: no key lookup may take
        // them, as they can change while the text is typed.
        SpareRounds rounds(find_spares(xkb), remapped_);
        for (const auto& [sym, kc] : remapped_) {
            auto& info = xkb->map->key_sym_map[kc].group_info;
            info = static_cast<unsigned char>(XkbSetNumGroups(info, 0));
        }
        std::vector<std::optional<std::pair<KeyCode, unsigned>>> direct(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto& key = direct[i];
            key = find_key(xkb, text[i], state.group, state.mods, level3);
            if (key && (key->second & ShiftMask) && !shift_key) key.reset();
            if (key && level3 && (key->second & level3) && !level3_key) key.reset();
        }
        std::size_t typed = 0;
        std::size_t i = 0;
        for (; i < text.size(); ++i) {
            if (InjectionStop::requested()) break;
            const char32_t c = text[i];
            end_slice(d, typed);
            if (const auto& key = direct[i]) {
                const bool s = key->second & ShiftMask;
                const bool l3 = level3 && (key->second & level3);
                if (s) XTestFakeKeyEvent(d, shift_key, True, CurrentTime);
                if (l3) XTestFakeKeyEvent(d, level3_key, True, CurrentTime);
                XTestFakeKeyEvent(d, key->first, True, CurrentTime);
                XTestFakeKeyEvent(d, key->first, False, CurrentTime);
                if (l3) XTestFakeKeyEvent(d, level3_key, False, CurrentTime);
                if (s) XTestFakeKeyEvent(d, shift_key, False, CurrentTime);
                continue;
            }
            const KeySym sym = keysym_for(c);
            std::optional<KeyCode> spare = rounds.keycode_of(sym);
            if (!spare && !rounds.has_free() && lifted(d, xkb, c, state, level3, shift_key, level3_key)) continue;
            if (!spare) {
                std::vector<KeySym> coming;
                for (std::size_t j = i; j < text.size() && coming.size() < rounds.capacity(); ++j) {
                    const KeySym s = keysym_for(text[j]);
                    if (!direct[j] && std::find(coming.begin(), coming.end(), s) == coming.end()) coming.push_back(s);
                }
                map_round(d, rounds, coming);
                spare = rounds.keycode_of(sym);
            }
            if (!spare) {
                HLOG_DEBUG(kTarget, "text character not typed: no key types it and no spare keycode is left");
                continue;
            }
            rounds.typed(*spare);
            XTestFakeKeyEvent(d, *spare, True, CurrentTime);
            XTestFakeKeyEvent(d, *spare, False, CurrentTime);
        }
        XkbFreeKeyboard(xkb, 0, True);
        return i;
    }

    // The spare keycodes of one text: which symbol each is mapped to and
    // whether it was typed since.
    class SpareRounds {
    public:
        // `mapped`: keycodes mapped before, typed maybe.
        SpareRounds(std::vector<KeyCode> free, const std::vector<std::pair<KeySym, KeyCode>>& mapped)
            : free_(std::move(free)), capacity_(free_.size() + mapped.size()) {
            for (const auto& [sym, kc] : mapped) slots_.push_back({sym, kc, true});
        }
        [[nodiscard]] std::size_t capacity() const { return capacity_; }
        [[nodiscard]] bool has_free() const { return !free_.empty(); }
        [[nodiscard]] std::optional<KeyCode> keycode_of(KeySym sym) const {
            for (const auto& s : slots_) {
                if (s.sym == sym) return s.kc;
            }
            return std::nullopt;
        }
        void typed(KeyCode kc) {
            for (auto& s : slots_) {
                if (s.kc == kc) s.typed = true;
            }
        }
        // Gives each of `coming` a keycode: those that have one keep it, the
        // others take a free one, then one of a symbol not coming. Answers
        // the keycodes to map, and whether one of them was typed before.
        std::pair<std::vector<std::pair<KeyCode, KeySym>>, bool> plan(const std::vector<KeySym>& coming) {
            std::vector<std::pair<KeyCode, KeySym>> changes;
            bool retyped = false;
            for (KeySym sym : coming) {
                if (keycode_of(sym)) continue;
                if (!free_.empty()) {
                    slots_.push_back({sym, free_.back(), false});
                    free_.pop_back();
                    changes.emplace_back(slots_.back().kc, sym);
                    continue;
                }
                // One not typed yet needs no wait.
                auto not_coming = [&](const Slot& s) {
                    return std::find(coming.begin(), coming.end(), s.sym) == coming.end();
                };
                auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return not_coming(s) && !s.typed; });
                if (it == slots_.end()) it = std::find_if(slots_.begin(), slots_.end(), not_coming);
                if (it == slots_.end()) break;
                retyped = retyped || it->typed;
                *it = Slot{sym, it->kc, false};
                changes.emplace_back(it->kc, sym);
            }
            return {std::move(changes), retyped};
        }

    private:
        struct Slot {
            KeySym sym;
            KeyCode kc;
            bool typed;
        };
        std::vector<KeyCode> free_;  // the lowest last (taken first)
        std::size_t capacity_;
        std::vector<Slot> slots_;
    };

    // Maps the keycodes of one round, neighbouring keycodes in one request,
    // and leaves the server to the other clients while they read the new
    // keyboard. A keycode typed before is changed only once the server has
    // taken its events and they have had a moment to read them.
    void map_round(::Display* d, SpareRounds& rounds, const std::vector<KeySym>& coming) {
        auto [changes, retyped] = rounds.plan(coming);
        if (changes.empty()) return;
        if (retyped) {
            XSync(d, False);
            std::this_thread::sleep_for(kRemapPause);
        }
        std::sort(changes.begin(), changes.end());
        for (std::size_t i = 0; i < changes.size();) {
            std::size_t j = i + 1;
            while (j < changes.size() && changes[j].first == changes[j - 1].first + 1) ++j;
            std::vector<KeySym> syms;
            for (std::size_t k = i; k < j; ++k) syms.insert(syms.end(), 2, changes[k].second);
            XChangeKeyboardMapping(d, changes[i].first, 2, syms.data(), static_cast<int>(j - i));
            i = j;
        }
        for (const auto& [kc, sym] : changes) {
            auto it = std::find_if(remapped_.begin(), remapped_.end(), [&](const auto& p) { return p.second == kc; });
            if (it != remapped_.end()) {
                it->first = sym;
            } else {
                remapped_.emplace_back(sym, kc);
            }
        }
        XSync(d, False);
        // Every client reads the changed keyboard again: the server is left
        // to them for a moment.
        std::this_thread::sleep_for(kSlicePause);
    }

    // Types `c` by its key in the group with only the locked modifiers in
    // force: the modifier keys held down are released first and pressed
    // again after.
    bool lifted(::Display* d, XkbDescPtr xkb, char32_t c, const XkbStateRec& state, unsigned level3,
                KeyCode shift_key, KeyCode level3_key) {
        auto key = find_key(xkb, c, state.group, state.locked_mods, level3);
        if (!key) return false;
        std::vector<KeyCode> down;
        char keys[32];
        XQueryKeymap(d, keys);
        if (XModifierKeymap* map = XGetModifierMapping(d)) {
            for (int m = 0; m < 8; ++m) {
                if (!(state.base_mods & (1u << m)) || (1u << m) == LockMask || (1u << m) == Mod2Mask) continue;
                for (int k = 0; k < map->max_keypermod; ++k) {
                    KeyCode kc = map->modifiermap[m * map->max_keypermod + k];
                    if (kc != 0 && ((keys[kc / 8] >> (kc % 8)) & 1)) down.push_back(kc);
                }
            }
            XFreeModifiermap(map);
        }
        for (KeyCode kc : down) XTestFakeKeyEvent(d, kc, False, CurrentTime);
        const bool s = key->second & ShiftMask;
        const bool l3 = level3 && (key->second & level3);
        if (s && shift_key) XTestFakeKeyEvent(d, shift_key, True, CurrentTime);
        if (l3 && level3_key) XTestFakeKeyEvent(d, level3_key, True, CurrentTime);
        XTestFakeKeyEvent(d, key->first, True, CurrentTime);
        XTestFakeKeyEvent(d, key->first, False, CurrentTime);
        if (l3 && level3_key) XTestFakeKeyEvent(d, level3_key, False, CurrentTime);
        if (s && shift_key) XTestFakeKeyEvent(d, shift_key, False, CurrentTime);
        for (KeyCode kc : down) XTestFakeKeyEvent(d, kc, True, CurrentTime);
        return true;
    }

    // Puts the spare keycodes of the last batch back to no symbol.
    void restore_spares(::Display* d) {
        for (const auto& [sym, kc] : remapped_) restore_spare(d, kc);
        remapped_.clear();
    }

    static void restore_spare(::Display* d, KeyCode kc) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, kc, 2, none, 1);
    }

    static bool has_text(std::span<const InputRecord> records) {
        return std::any_of(records.begin(), records.end(), [](const InputRecord& r) {
            const auto* k = std::get_if<KeyRecord>(&r);
            return k != nullptr && (k->flags & key_flag::kUnicode);
        });
    }

    // Every this many characters a long text leaves the server to its other
    // clients (the screen's capture above all): what was sent is waited for,
    // then a moment passes before the next slice.
    static constexpr std::size_t kSliceChars = 32;
    static constexpr std::chrono::milliseconds kSlicePause{4};
    // What a client is given to handle a spare keycode's events before the
    // keycode stands for another character.
    static constexpr std::chrono::milliseconds kRemapPause{30};

    static void end_slice(::Display* d, std::size_t& typed) {
        if (++typed % kSliceChars != 0) return;
        XSync(d, False);
        std::this_thread::sleep_for(kSlicePause);
    }

    // The key and the modifiers to add (Shift, the third level's) that type
    // `c` in `group` on top of what is held or locked, checked through the
    // key's own type. Keys are matched by the character their keysym
    // stands for, so that legacy keysyms (EuroSign, Cyrillic_ze) count.
    static std::optional<std::pair<KeyCode, unsigned>> find_key(XkbDescPtr xkb, char32_t c, unsigned group,
                                                              unsigned held, unsigned level3) {
        const unsigned candidates[] = {0, ShiftMask, level3, ShiftMask | level3};
        for (unsigned add : candidates) {
            if ((add & ~ShiftMask) != 0 && level3 == 0) continue;
            if (add != 0 && (add & held) == add) continue;  // already held: the plain case covers it
            for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
                unsigned out = 0;
                KeySym got = NoSymbol;
                if (XkbTranslateKeyCode(xkb, static_cast<KeyCode>(kc), XkbBuildCoreState(held | add, group), &out,
                                        &got) &&
                    got != NoSymbol && xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(got)) == c) {
                    return std::pair{static_cast<KeyCode>(kc), add & ~held};
                }
            }
        }
        return std::nullopt;
    }

    // Keycodes without any symbol, the lowest last (taken first).
    static std::vector<KeyCode> find_spares(XkbDescPtr xkb) {
        std::vector<KeyCode> out;
        for (int kc = xkb->max_key_code; kc >= xkb->min_key_code; --kc) {
            if (XkbKeyNumSyms(xkb, kc) == 0) out.push_back(static_cast<KeyCode>(kc));
        }
        return out;
    }

    std::mutex mutex_;
    x11::Display display_;
    std::shared_ptr<x11::PointerTrack> track_;
    std::array<std::int64_t, 2> wheel_carry_{0, 0};
    int rr_event_base_ = -1;
    int xkb_event_base_ = -1;
    XkbDescPtr keymap_ = nullptr;
    std::bitset<256> server_keys_;  // keycodes with a symbol the server acts on, in `keymap_`
    std::optional<std::pair<std::array<int, 2>, ScreenSize>> primary_;
    std::chrono::steady_clock::time_point primary_checked_{};
    std::vector<std::pair<KeySym, KeyCode>> remapped_;  // the spare keycodes mapped now and their symbols
};

}  // namespace

base::Result<std::unique_ptr<InputInjection>> open_xtest_injection(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return base::fail(std::move(d.error()));
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d->get(), &ev, &err, &major, &minor)) return base::fail("the X server has no XTest");
    auto injection = std::make_unique<XTestInjection>(std::move(*d));
    injection->watch_changes();
    return std::unique_ptr<InputInjection>(std::move(injection));
}

}  // namespace halvern::platform

#include "platform/keyboard_layouts.hpp"

namespace halvern::platform {
namespace {

using Key = SimLayoutHost::Key;

// A row of keys on consecutive set-1 codes, each given by its levels.
void row(std::vector<Key>& out, std::uint8_t first, std::initializer_list<std::u16string> keys) {
    std::uint8_t scan = first;
    for (const auto& levels : keys) out.push_back(Key{scan++, levels, 0});
}

char16_t upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c == 0x451) return 0x401;
    if (c == u'ä' || c == u'ö' || c == u'ü') return static_cast<char16_t>(c - 0x20);
    return c;
}

// Letters given by their lower case: the upper case is their Shift level.
std::u16string letter(char16_t lower, std::u16string third = u"") {
    std::u16string s;
    s.reserve(2 + third.size());
    s.push_back(lower);
    s.push_back(upper(lower));
    s.append(third);
    return s;
}

std::vector<Key> us() {
    std::vector<Key> k;
    row(k, 0x02, {u"1!", u"2@", u"3#", u"4$", u"5%", u"6^", u"7&", u"8*", u"9(", u"0)", u"-_", u"=+"});
    row(k, 0x10, {letter(u'q'), letter(u'w'), letter(u'e'), letter(u'r'), letter(u't'), letter(u'y'), letter(u'u'),
                  letter(u'i'), letter(u'o'), letter(u'p'), u"[{", u"]}"});
    row(k, 0x1E, {letter(u'a'), letter(u's'), letter(u'd'), letter(u'f'), letter(u'g'), letter(u'h'), letter(u'j'),
                  letter(u'k'), letter(u'l'), u";:", u"'\"", u"`~"});
    row(k, 0x2B, {u"\\|", letter(u'z'), letter(u'x'), letter(u'c'), letter(u'v'), letter(u'b'), letter(u'n'),
                  letter(u'm'), u",<", u".>", u"/?"});
    row(k, 0x39, {u"  "});
    return k;
}

std::vector<Key> german() {
    std::vector<Key> k;
    row(k, 0x02, {u"1!", u"2\"²", u"3§³", u"4$", u"5%", u"6&", u"7/{", u"8([", u"9)]", u"0=}", u"ß?\\", u"´`"});
    k.back().dead_levels = 0b011;
    row(k, 0x10, {letter(u'q', u"@"), letter(u'w'), letter(u'e', u"€"), letter(u'r'), letter(u't'), letter(u'z'),
                  letter(u'u'), letter(u'i'), letter(u'o'), letter(u'p'), letter(u'ü'), u"+*~"});
    row(k, 0x1E, {letter(u'a'), letter(u's'), letter(u'd'), letter(u'f'), letter(u'g'), letter(u'h'), letter(u'j'),
                  letter(u'k'), letter(u'l'), letter(u'ö'), letter(u'ä'), u"^°"});
    k.back().dead_levels = 0b001;
    row(k, 0x2B, {u"#'", letter(u'y'), letter(u'x'), letter(u'c'), letter(u'v'), letter(u'b'), letter(u'n'),
                  letter(u'm', u"µ"), u",;", u".:", u"-_"});
    row(k, 0x39, {u"  "});
    row(k, 0x56, {u"<>|"});
    return k;
}

std::vector<Key> russian() {
    std::vector<Key> k;
    row(k, 0x02, {u"1!", u"2\"", u"3№", u"4;", u"5%", u"6:", u"7?", u"8*", u"9(", u"0)", u"-_", u"=+"});
    row(k, 0x10, {letter(u'й'), letter(u'ц'), letter(u'у'), letter(u'к'), letter(u'е'), letter(u'н'), letter(u'г'),
                  letter(u'ш'), letter(u'щ'), letter(u'з'), letter(u'х'), letter(u'ъ')});
    row(k, 0x1E, {letter(u'ф'), letter(u'ы'), letter(u'в'), letter(u'а'), letter(u'п'), letter(u'р'), letter(u'о'),
                  letter(u'л'), letter(u'д'), letter(u'ж'), letter(u'э'), letter(u'ё')});
    row(k, 0x2B, {u"\\/", letter(u'я'), letter(u'ч'), letter(u'с'), letter(u'м'), letter(u'и'), letter(u'т'),
                  letter(u'ь'), letter(u'б'), letter(u'ю'), u".,"});
    row(k, 0x39, {u"  "});
    return k;
}

}  // namespace

SimLayoutHost::SimLayoutHost() {
    tables[kUs] = us();
    tables[kGerman] = german();
    tables[kRussian] = russian();
}

std::optional<KeyForChar> SimLayoutHost::key_for_char(char16_t unit, LayoutHandle layout) {
    auto t = tables.find(layout);
    if (t == tables.end()) return std::nullopt;
    static constexpr std::uint8_t kShiftState[] = {0, 1, 6};
    for (std::size_t level = 0; level < 3; ++level) {
        for (const auto& key : t->second) {
            if (level < key.levels.size() && key.levels[level] == unit) return KeyForChar{key.scan, kShiftState[level]};
        }
    }
    return std::nullopt;
}

std::uint16_t SimLayoutHost::scan_code_for_key(std::uint8_t vk, LayoutHandle layout) {
    auto t = tables.find(layout);
    if (t == tables.end()) return 0;
    for (const auto& key : t->second) {
        if (key.scan == vk) return vk;
    }
    return 0;
}

CharForKey SimLayoutHost::char_for_key(std::uint8_t vk, std::uint16_t, KeyModifiers mods, LayoutHandle layout) {
    auto t = tables.find(layout);
    if (t == tables.end()) return {};
    for (const auto& key : t->second) {
        if (key.scan != vk) continue;
        std::size_t level = mods.altgr ? 2 : mods.shift ? 1 : 0;
        // Caps Lock turns the letters' case.
        if (mods.caps && !mods.altgr && key.levels.size() >= 2 && upper(key.levels[0]) == key.levels[1] &&
            key.levels[0] != key.levels[1]) {
            level = mods.shift ? 0 : 1;
        }
        if (level >= key.levels.size()) return {};
        if (key.dead_levels & (1u << level)) return {CharForKey::Dead, 0};
        return {CharForKey::Unit, key.levels[level]};
    }
    return {};
}

std::optional<std::string> SimLayoutHost::request_layout(LayoutHandle layout) {
    ++requests;
    if (request_refusal) return request_refusal;
    if (!window) return std::string("no window has the focus");
    auto it = takes_requests.find(*window);
    if (it == takes_requests.end() || it->second) focused = layout;
    return std::nullopt;
}

}  // namespace halvern::platform

#include "media/sdp/parser/error.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/utf8.hpp"

namespace pelago::sdp::pc {

namespace {

void append_content(std::string& out, const ErrorItem& item) {
    if (item.content == ErrorItem::Content::Char) {
        out += '`';
        halvern::base::append_utf8(out, item.ch);
        out += '`';
    } else {
        out += item.text;
    }
}

}  // namespace

void ParseError::add(ErrorItem item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

void ParseError::merge(ParseError&& other) {
    if (other.position > position) {
        *this = std::move(other);
        return;
    }
    if (other.position < position) return;
    for (auto& item : other.items) add(std::move(item));
}

void ParseError::set_expected(std::string_view label) {
    std::erase_if(items, [](const ErrorItem& i) { return i.kind == ErrorItem::Kind::Expected; });
    add(ErrorItem::expected_text(label));
}

std::string render(const ParseError& error) {
    std::string out = fmt::format("Parse error at PointerOffset(0x{:x})\n", error.position);
    for (const auto& item : error.items) {
        if (item.kind != ErrorItem::Kind::Unexpected) continue;
        out += "Unexpected ";
        append_content(out, item);
        out += '\n';
    }
    std::size_t expected = std::count_if(error.items.begin(), error.items.end(),
                                         [](const ErrorItem& i) { return i.kind == ErrorItem::Kind::Expected; });
    std::size_t i = 0;
    for (const auto& item : error.items) {
        if (item.kind != ErrorItem::Kind::Expected) continue;
        out += i == 0 ? "Expected " : (i + 1 < expected ? ", " : " or ");
        append_content(out, item);
        ++i;
    }
    if (expected != 0) out += '\n';
    for (const auto& item : error.items) {
        if (item.kind != ErrorItem::Kind::Message) continue;
        out += item.text;
        out += '\n';
    }
    return out;
}

}  // namespace pelago::sdp::pc

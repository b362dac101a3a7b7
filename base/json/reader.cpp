#include "base/json/reader.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace halvern::base::json {

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<unsigned char> Reader::peek_ws() {
    while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
    return peek();
}

Reader::Position Reader::position_of(std::size_t index) const {
    Position p{1, 0};
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

bool Reader::fail(std::string message) {
    auto p = position_of(index_);
    auto category = category_of_reader_text(message);
    error_ = JsonError{std::move(message), p.line, p.column, category};
    return false;
}

bool Reader::fail_peek(std::string message) {
    auto p = position_of(std::min(text_.size(), index_ + 1));
    auto category = category_of_reader_text(message);
    error_ = JsonError{std::move(message), p.line, p.column, category};
    return false;
}

void Reader::fix_position() {
    if (error_ && !error_->has_position()) {
        auto p = position_of(index_);
        error_->line = p.line;
        error_->column = p.column;
    }
}

bool Reader::set_error(JsonError error) {
    error_ = std::move(error);
    return false;
}

bool Reader::enter() {
    // A budget of 0 allows as little as 1 (no nesting), never wraps around.
    if (depth_left_ <= 1) return fail_peek(text::kRecursionLimit);
    --depth_left_;
    return true;
}

bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return fail(text::kEofValue);
        char c = text_[index_++];
        if (c != expected) return fail(text::kExpectedIdent);
    }
    return true;
}

bool Reader::parse_string(std::string& out) {
    out.clear();
    std::size_t start = index_;
    while (true) {
        // Take the plain run up to a quote, a backslash or a control byte.
        while (index_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) {
                std::size_t n = utf8_sequence_length(text_, index_);
                if (n == 0) {
                    ++index_;
                    return fail(text::kInvalidUnicode);
                }
                index_ += n;
            } else {
                ++index_;
            }
        }
        if (index_ >= text_.size()) return fail(text::kEofString);
        unsigned char c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            return true;
        }
        if (c != '\\') {
            ++index_;
            return fail(text::kControlCharacter);
        }
        out.append(text_.substr(start, index_ - start));
        ++index_;
        if (index_ >= text_.size()) return fail(text::kEofString);
        char esc = text_[index_++];
        switch (esc) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto hex4 = [&](std::uint32_t& v) {
                    if (text_.size() - index_ < 4) {
                        index_ = text_.size();
                        return fail(text::kEofString);
                    }
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
                        if (h < 0) {
                            index_ += 4;
                            return fail(text::kInvalidEscape);
                        }
                        v = (v << 4) | static_cast<std::uint32_t>(h);
                    }
                    index_ += 4;
                    return true;
                };
                std::uint32_t n1 = 0;
                if (!hex4(n1)) return false;
                if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(text::kLoneSurrogate);
                if (n1 >= 0xD800 && n1 <= 0xDBFF) {
                    if (index_ >= text_.size()) return fail(text::kEofString);
                    if (text_[index_] != '\\') {
                        ++index_;
                        return fail(text::kUnexpectedEndOfHexEscape);
                    }
                    ++index_;
                    if (index_ >= text_.size()) return fail(text::kEofString);
                    if (text_[index_] != 'u') {
                        ++index_;
                        return fail(text::kUnexpectedEndOfHexEscape);
                    }
                    ++index_;
                    std::uint32_t n2 = 0;
                    if (!hex4(n2)) return false;
                    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(text::kLoneSurrogate);
                    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
                } else {
                    append_utf8(out, n1);
                }
                break;
            }
            default: return fail(text::kInvalidEscape);
        }
        start = index_;
    }
}

bool Reader::parse_number(Value& out) {
    const std::size_t start = index_;
    bool positive = true;
    if (peek() == '-') {
        positive = false;
        eat();
    }
    auto first = peek();
    if (!first) return fail(text::kEofValue);
    eat();
    std::uint64_t significand = 0;
    bool overflow = false;
    if (*first == '0') {
        if (auto next = peek(); next && is_digit(*next)) return fail_peek(text::kInvalidNumber);
    } else if (*first >= '1' && *first <= '9') {
        significand = *first - '0';
        while (auto c = peek()) {
            if (!is_digit(*c)) break;
            std::uint64_t d = *c - '0';
            if (!overflow && (significand > UINT64_MAX / 10 || (significand == UINT64_MAX / 10 && d > UINT64_MAX % 10))) {
                overflow = true;
            }
            if (!overflow) significand = significand * 10 + d;
            eat();
        }
    } else {
        return fail(text::kInvalidNumber);
    }
    bool real = false;
    if (peek() == '.') {
        real = true;
        eat();
        bool any = false;
        while (auto c = peek()) {
            if (!is_digit(*c)) break;
            any = true;
            eat();
        }
        if (!any) return peek() ? fail_peek(text::kInvalidNumber) : fail_peek(text::kEofValue);
    }
    if (auto c = peek(); c && (*c == 'e' || *c == 'E')) {
        real = true;
        eat();
        if (auto s = peek(); s && (*s == '+' || *s == '-')) eat();
        auto d = peek();
        if (!d) return fail(text::kEofValue);
        eat();
        if (!is_digit(*d)) return fail(text::kInvalidNumber);
        while (auto e = peek()) {
            if (!is_digit(*e)) break;
            eat();
        }
    }
    if (!real && !overflow) {
        if (positive) {
            out = Value(significand);
        } else {
            auto neg = static_cast<std::int64_t>(0 - significand);
            if (significand == 0 || neg >= 0) {
                out = Value(-static_cast<double>(significand));
            } else {
                out = Value(neg);
            }
        }
        return true;
    }
    std::string_view number = text_.substr(start, index_ - start);
    std::string_view digits = positive ? number : number.substr(1);
    double value = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the decimal exponent of
        // the first significant digit.
        long exp10 = 0;
        auto epos = digits.find_first_of("eE");
        std::string_view mantissa = digits.substr(0, epos);
        if (epos != std::string_view::npos) {
            std::string_view e = digits.substr(epos + 1);
            bool neg = !e.empty() && e[0] == '-';
            if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
            for (char ch : e) {
                exp10 = exp10 * 10 + (ch - '0');
                if (exp10 > 100000) break;
            }
            if (neg) exp10 = -exp10;
        }
        auto dot = mantissa.find('.');
        std::string_view int_part = mantissa.substr(0, dot);
        long lead;
        if (int_part.find_first_not_of('0') != std::string_view::npos) {
            lead = static_cast<long>(int_part.size() - int_part.find_first_not_of('0')) - 1;
        } else {
            std::string_view frac = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
            auto nz = frac.find_first_not_of('0');
            lead = nz == std::string_view::npos ? -100000 : -static_cast<long>(nz) - 1;
        }
        if (lead + exp10 > 0) return fail(text::kNumberOutOfRange);
        value = 0.0;
    } else if (res.ec != std::errc() || std::isinf(value)) {
        return fail(text::kNumberOutOfRange);
    }
    out = Value(positive ? value : -value);
    return true;
}

std::optional<unsigned char> Reader::next_item(unsigned char close, bool& first, const char* eof,
                                               const char* expected_comma_or_end) {
    auto c = peek_ws();
    if (!c) {
        fail_peek(eof);
        return std::nullopt;
    }
    if (*c == close) return std::nullopt;
    if (*c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (first) {
        first = false;
    } else {
        fail_peek(expected_comma_or_end);
        return std::nullopt;
    }
    if (!c) {
        fail_peek(text::kEofValue);
        return std::nullopt;
    }
    if (*c == close) {
        fail_peek(text::kTrailingComma);
        return std::nullopt;
    }
    return c;
}

bool Reader::next_key(std::string& key, bool& first) {
    auto c = next_item('}', first, text::kEofObject, text::kExpectedObjectCommaOrEnd);
    if (!c) return false;
    if (*c == '"') {
        eat();
        return parse_string(key);
    }
    return fail_peek(text::kKeyMustBeString);
}

bool Reader::parse_colon() {
    auto c = peek_ws();
    if (!c) return fail_peek(text::kEofObject);
    if (*c != ':') return fail_peek(text::kExpectedColon);
    eat();
    return true;
}

bool Reader::end_object() {
    auto c = peek_ws();
    if (!c) return fail_peek(text::kEofObject);
    if (*c == '}') {
        eat();
        return true;
    }
    if (*c == ',') return fail_peek(text::kTrailingComma);
    return fail_peek(text::kTrailingCharacters);
}

bool Reader::next_element(bool& first) {
    return next_item(']', first, text::kEofList, text::kExpectedListCommaOrEnd).has_value();
}

bool Reader::end_array() {
    auto c = peek_ws();
    if (!c) return fail_peek(text::kEofList);
    if (*c == ']') {
        eat();
        return true;
    }
    if (*c == ',') {
        eat();
        if (peek_ws() == ']') return fail_peek(text::kTrailingComma);
    }
    return fail_peek(text::kTrailingCharacters);
}

bool Reader::parse_value(Value* out) {
    auto c = peek_ws();
    if (!c) return fail_peek(text::kEofValue);
    switch (*c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            if (out) *out = Value(nullptr);
            return true;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            if (out) *out = Value(true);
            return true;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            if (out) *out = Value(false);
            return true;
        case '"': {
            eat();
            std::string s;
            if (!parse_string(s)) return false;
            if (out) *out = Value(std::move(s));
            return true;
        }
        case '[': {
            if (!enter()) return false;
            eat();
            Array items;
            bool first = true;
            while (next_element(first)) {
                Value item;
                if (!parse_value(out ? &item : nullptr)) return false;
                if (out) items.push_back(std::move(item));
            }
            if (failed()) return false;
            leave();
            if (!end_array()) return false;
            if (out) *out = Value(std::move(items));
            return true;
        }
        case '{': {
            if (!enter()) return false;
            eat();
            Object members;
            bool first = true;
            std::string key;
            while (next_key(key, first)) {
                if (!parse_colon()) return false;
                Value item;
                if (!parse_value(out ? &item : nullptr)) return false;
                if (out) members.emplace_back(std::move(key), std::move(item));
            }
            if (failed()) return false;
            leave();
            if (!end_object()) return false;
            if (out) *out = Value(std::move(members));
            return true;
        }
        default:
            if (*c == '-' || is_digit(*c)) {
                Value v;
                if (!parse_number(v)) return false;
                if (out) *out = std::move(v);
                return true;
            }
            return fail_peek(text::kExpectedValue);
    }
}

bool Reader::finish() {
    if (peek_ws()) return fail_peek(text::kTrailingCharacters);
    return true;
}

bool Reader::invalid_type(std::string_view expected) {
    auto c = peek_ws();
    std::string found;
    if (!c) return fail_peek(text::kEofValue);
    if (*c == '[') {
        found = "sequence";
    } else if (*c == '{') {
        found = "map";
    } else {
        Value v;
        if (*c == 'n' || *c == 't' || *c == 'f' || *c == '"' || *c == '-' || is_digit(*c)) {
            if (!parse_value(&v)) return false;
            found = v.unexpected();
        } else {
            return fail_peek(text::kExpectedValue);
        }
    }
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

std::expected<Value, JsonError> parse(std::string_view text, std::uint32_t depth_budget) {
    Reader reader(text, depth_budget);
    Value v;
    if (!reader.parse_value(&v) || !reader.finish()) return std::unexpected(reader.error());
    return v;
}

}  // namespace halvern::base::json

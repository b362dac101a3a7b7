#include "base/json/writer.hpp"

#include <nlohmann/json.hpp>

#include "base/json/number.hpp"
#include "base/utf8.hpp"

namespace halvern::base::json {

void append_string(std::string& out, std::string_view s) {
    // Bytes from the system (a file name, a window title) need not be UTF-8;
    // the reader refuses such text, so each invalid sequence is written as
    // U+FFFD and the record stays readable. One rule for every string the
    // program writes: whatever the writer gives, the reader reads back.
    if (!is_valid_utf8(s)) {
        const std::string repaired = utf8_lossy(s);
        append_string(out, repaired);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            default: break;
        }
        if (!esc && c >= 0x20) continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.empty) out_ += ',';
    if (style_ == Style::Pretty) newline_indent(stack_.size());
    f.empty = false;
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({true});
    return *this;
}

Writer& Writer::end_object() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (style_ == Style::Pretty && !empty) newline_indent(stack_.size());
    out_ += '}';
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false});
    return *this;
}

Writer& Writer::end_array() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (style_ == Style::Pretty && !empty) newline_indent(stack_.size());
    out_ += ']';
    return *this;
}

Writer& Writer::key(std::string_view k) {
    Frame& f = stack_.back();
    if (!f.empty) out_ += ',';
    if (style_ == Style::Pretty) newline_indent(stack_.size());
    f.empty = false;
    append_string(out_, k);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::i64(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::f64(double v) {
    before_value();
    append_f64(out_, v);
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

Writer& Writer::value(const Value& v) {
    struct Visitor {
        Writer& w;
        void operator()(std::nullptr_t) const { w.null(); }
        void operator()(bool b) const { w.boolean(b); }
        void operator()(std::uint64_t u) const { w.u64(u); }
        void operator()(std::int64_t i) const { w.i64(i); }
        void operator()(double d) const { w.f64(d); }
        void operator()(const std::string& s) const { w.string(s); }
        void operator()(const Array& a) const {
            w.begin_array();
            for (const auto& e : a) w.value(e);
            w.end_array();
        }
        void operator()(const Object& o) const {
            w.begin_object();
            for (const auto& [k, e] : o) w.key(k).value(e);
            w.end_object();
        }
    };
    std::visit(Visitor{*this}, v.storage());
    return *this;
}

Writer& Writer::value(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary: return null();
        case nlohmann::json::value_t::boolean: return boolean(v.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return u64(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return i64(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return f64(v.get<double>());
        case nlohmann::json::value_t::string: return string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            begin_array();
            for (const auto& e : v) value(e);
            return end_array();
        case nlohmann::json::value_t::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) key(it.key()).value(it.value());
            return end_object();
    }
    return *this;
}

std::string to_string(const Value& v, Style style) {
    Writer w(style);
    w.value(v);
    return w.take();
}

std::string to_string(const nlohmann::ordered_json& v, Style style) {
    Writer w(style);
    w.value(v);
    return w.take();
}

}  // namespace halvern::base::json

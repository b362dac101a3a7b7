#pragma once
// Reading a JSON message that names its kind in a tag member ("type": "ping")
// and may carry it anywhere among its members:
//
// 1. first pass over the text: the tag is read where it stands (a tag that is
//    not a string, names no kind, is repeated or is missing is refused with
//    the position where reading stood); every other member is kept as a
//    parsed value;
// 2. second pass: the kept members are decoded as the kind's record (errors
//    without a position);
// 3. only white space may follow the message.
//
// The array form is accepted too (unless the union is made without it): the
// tag first, then the kind's members by position.
//
// A union also reads as a member of a record: declare it for its type with
//
//   const json::TaggedUnion<Source>& json_tagged(const Source*);
//
// and `Decode<Source>` reads it in place, an error of the kind's record
// standing at the position after the object.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/decode.hpp"

namespace halvern::base::json {

template <class V>
struct Alternative {
    std::string_view tag;
    // Decodes the kept members (an object, or an array of the members that
    // followed the tag) into `out`.
    bool (*decode)(const Value& content, V& out, JsonError& err);
};

// A kind whose record `A` is read by its field table.
template <class V, class A>
[[nodiscard]] Alternative<V> record_alternative(std::string_view tag) {
    return Alternative<V>{tag, [](const Value& content, V& out, JsonError& err) {
                              A a{};
                              if (!Decode<A>::from_value(content, a, err)) return false;
                              out = std::move(a);
                              return true;
                          }};
}

// A kind without fields: members of any name are ignored; the array form
// must end after the tag.
template <class V, class A>
[[nodiscard]] Alternative<V> unit_alternative(std::string_view tag) {
    return Alternative<V>{tag, [](const Value& content, V& out, JsonError& err) {
                              if (content.is_array() && !content.as_array().empty()) {
                                  return detail::value_error(
                                      err, detail::invalid_length_text(content.as_array().size(),
                                                                       detail::elements_in_sequence(0)));
                              }
                              out = A{};
                              return true;
                          }};
}

template <class V>
class TaggedUnion {
public:
    // `expecting` names the message set in errors
    // ("internally tagged enum ServerToAgent").
    TaggedUnion(std::string tag_key, std::string expecting, std::vector<Alternative<V>> alternatives,
                bool array_form = true)
        : tag_key_(std::move(tag_key)),
          expecting_(std::move(expecting)),
          alternatives_(std::move(alternatives)),
          array_form_(array_form) {
        for (const auto& a : alternatives_) tags_.push_back(a.tag);
    }

    [[nodiscard]] std::expected<V, JsonError> parse(std::string_view text,
                                                    std::uint32_t depth_budget = kDefaultDepthBudget) const {
        Reader r(text, depth_budget);
        const Alternative<V>* kind = nullptr;
        Value content;
        if (!first_pass(r, kind, content)) return std::unexpected(r.error());
        V out{};
        JsonError err;
        if (!kind->decode(content, out, err)) return std::unexpected(std::move(err));
        if (!r.finish()) return std::unexpected(r.error());
        return out;
    }

    [[nodiscard]] const std::vector<std::string_view>& tags() const { return tags_; }

    // Reads the union where the reader stands, as a member of a record.
    bool from_stream(Reader& r, V& out) const {
        const Alternative<V>* kind = nullptr;
        Value content;
        if (!first_pass(r, kind, content)) return false;
        JsonError err;
        if (!kind->decode(content, out, err)) {
            r.set_error(std::move(err));
            r.fix_position();
            return false;
        }
        return true;
    }

    // Decodes an already parsed object.
    bool from_value(const Value& v, V& out, JsonError& err) const {
        if (!v.is_object()) return detail::value_error(err, detail::invalid_type_text(v.unexpected(), expecting_));
        const Alternative<V>* kind = nullptr;
        Object rest;
        for (const auto& [key, value] : v.as_object()) {
            if (key != tag_key_) {
                rest.emplace_back(key, value);
                continue;
            }
            if (kind) return detail::value_error(err, detail::duplicate_field_text(tag_key_));
            if (!value.is_string()) {
                return detail::value_error(err, detail::invalid_type_text(value.unexpected(), "variant identifier"));
            }
            for (const auto& a : alternatives_) {
                if (a.tag == value.as_string()) kind = &a;
            }
            if (!kind) return detail::value_error(err, detail::unknown_variant_text(value.as_string(), tags_));
        }
        if (!kind) return detail::value_error(err, detail::missing_field_text(tag_key_));
        return kind->decode(Value(std::move(rest)), out, err);
    }

private:
    bool read_tag(Reader& r, const Alternative<V>*& kind) const {
        if (r.peek_ws() != '"') return r.invalid_type("variant identifier");
        r.eat();
        std::string tag;
        if (!r.parse_string(tag)) return false;
        for (const auto& a : alternatives_) {
            if (a.tag == tag) {
                kind = &a;
                return true;
            }
        }
        return r.fail(detail::unknown_variant_text(tag, tags_));
    }

    bool first_pass(Reader& r, const Alternative<V>*& kind, Value& content) const {
        auto object_body = [&](std::optional<JsonError>& pending) {
            Object members;
            bool first = true;
            std::string key;
            while (r.next_key(key, first)) {
                if (key == tag_key_) {
                    if (kind) {
                        pending = JsonError{detail::duplicate_field_text(tag_key_), 0, 0};
                        return false;
                    }
                    if (!r.parse_colon() || !read_tag(r, kind)) return false;
                } else {
                    Value v;
                    if (!r.parse_colon() || !r.parse_value(&v)) return false;
                    members.emplace_back(std::move(key), std::move(v));
                }
            }
            if (r.failed()) return false;
            if (!kind) {
                pending = JsonError{detail::missing_field_text(tag_key_), 0, 0};
                return false;
            }
            content = Value(std::move(members));
            return true;
        };
        auto array_body = [&](std::optional<JsonError>& pending) {
            bool first = true;
            if (!r.next_element(first)) {
                if (r.failed()) return false;
                pending = JsonError{detail::missing_field_text(tag_key_), 0, 0};
                return false;
            }
            if (!read_tag(r, kind)) return false;
            Array rest;
            while (r.next_element(first)) {
                Value v;
                if (!r.parse_value(&v)) return false;
                rest.push_back(std::move(v));
            }
            if (r.failed()) return false;
            content = Value(std::move(rest));
            return true;
        };
        return detail::read_framed(r, expecting_, array_form_, object_body, array_body);
    }

    std::string tag_key_;
    std::string expecting_;
    std::vector<Alternative<V>> alternatives_;
    std::vector<std::string_view> tags_;
    bool array_form_ = true;
};

namespace detail {
template <class T>
concept HasTagged = requires { json_tagged(static_cast<const T*>(nullptr)); };
}  // namespace detail

template <class T>
    requires detail::HasTagged<T>
struct Decode<T> {
    static bool from_stream(Reader& r, T& out) { return json_tagged(static_cast<const T*>(nullptr)).from_stream(r, out); }
    static bool from_value(const Value& v, T& out, JsonError& err) {
        return json_tagged(static_cast<const T*>(nullptr)).from_value(v, out, err);
    }
};

}  // namespace halvern::base::json

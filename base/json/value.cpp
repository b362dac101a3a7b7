#include "base/json/value.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/number.hpp"
#include "base/quote.hpp"

namespace halvern::base::json {

namespace {

}  // namespace

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object()) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string Value::unexpected() const {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
        std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
        std::string operator()(double d) const { return fmt::format("floating point `{}`", format_f64(d)); }
        std::string operator()(const std::string& s) const { return "string " + base::quoted(s); }
        std::string operator()(const Array&) const { return "sequence"; }
        std::string operator()(const Object&) const { return "map"; }
    };
    return std::visit(Visitor{}, v_);
}

nlohmann::ordered_json to_nlohmann(const Value& value) {
    struct Visitor {
        nlohmann::ordered_json operator()(std::nullptr_t) const { return nullptr; }
        nlohmann::ordered_json operator()(bool b) const { return b; }
        nlohmann::ordered_json operator()(std::uint64_t u) const { return u; }
        nlohmann::ordered_json operator()(std::int64_t i) const { return i; }
        nlohmann::ordered_json operator()(double d) const { return d; }
        nlohmann::ordered_json operator()(const std::string& s) const { return s; }
        nlohmann::ordered_json operator()(const Array& a) const {
            auto out = nlohmann::ordered_json::array();
            for (const auto& v : a) out.push_back(to_nlohmann(v));
            return out;
        }
        nlohmann::ordered_json operator()(const Object& o) const {
            auto out = nlohmann::ordered_json::object();
            for (const auto& [k, v] : o) out[k] = to_nlohmann(v);
            return out;
        }
    };
    return std::visit(Visitor{}, value.storage());
}

Value from_nlohmann(const nlohmann::ordered_json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return nullptr;
        case nlohmann::json::value_t::boolean: return j.get<bool>();
        case nlohmann::json::value_t::number_unsigned: return j.get<std::uint64_t>();
        case nlohmann::json::value_t::number_integer: {
            auto i = j.get<std::int64_t>();
            if (i >= 0) return static_cast<std::uint64_t>(i);
            return i;
        }
        case nlohmann::json::value_t::number_float: return j.get<double>();
        case nlohmann::json::value_t::string: return j.get<std::string>();
        case nlohmann::json::value_t::array: {
            Array a;
            a.reserve(j.size());
            for (const auto& e : j) a.push_back(from_nlohmann(e));
            return a;
        }
        case nlohmann::json::value_t::object: {
            Object o;
            o.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it) o.emplace_back(it.key(), from_nlohmann(it.value()));
            return o;
        }
        case nlohmann::json::value_t::binary: break;
    }
    return nullptr;
}

}  // namespace halvern::base::json

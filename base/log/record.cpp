/*
 * Finds a record's fields by name and turns their values into text for the logs. The lookup by
 * name serves the text form, which passes the value found to the free function.
 */
#include "base/log/record.hpp"

#include <fmt/format.h>

namespace halvern::log {

std::string field_text(const FieldValue& value) {
    struct Visitor {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t v) const { return fmt::to_string(v); }
        std::string operator()(std::uint64_t v) const { return fmt::to_string(v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(double v) const { return fmt::format("{}", v); }
        // The bare count, with no unit: 1500 ms gives "1500".
        std::string operator()(std::chrono::milliseconds v) const { return fmt::to_string(v.count()); }
    };
    return std::visit(Visitor{}, value);
}

const FieldValue* Record::field(std::string_view name) const {
    // With duplicate names the first field wins. The pointer returned goes stale once `fields` is
    // changed.
    for (const auto& f : fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

std::string Record::field_text(std::string_view name) const {
    const FieldValue* v = field(name);
    // `log::` is needed: the member of the same name hides the free function.
    return v ? log::field_text(*v) : std::string();
}

}  // namespace halvern::log

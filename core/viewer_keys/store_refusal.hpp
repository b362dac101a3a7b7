#pragma once
// The key store's refusal of a change: a code and, for most codes, a text.

#include <string>

namespace halvern::core::viewer_keys {

struct StoreRefusal {
    enum class Code {
        Invalid,        // "not valid: {}"
        Write,          // "not saved: {}"
        ChangedOnDisk,  // the file is not what this store last read or wrote
    };
    Code code = Code::Invalid;
    std::string text;

    [[nodiscard]] static StoreRefusal invalid(std::string text) { return {Code::Invalid, std::move(text)}; }
    [[nodiscard]] static StoreRefusal write(std::string text) { return {Code::Write, std::move(text)}; }
    [[nodiscard]] static StoreRefusal changed_on_disk() { return {Code::ChangedOnDisk, {}}; }

    // "invalid", "write", "changed_on_disk".
    [[nodiscard]] const char* code_name() const;
    [[nodiscard]] std::string display() const;

    friend bool operator==(const StoreRefusal&, const StoreRefusal&) = default;
};

}  // namespace halvern::core::viewer_keys

/*
 * Gives a store refusal its fixed code name and its readable sentence, which uses `text` except
 * when the file changed on disk.
 */
#include "core/viewer_keys/store_refusal.hpp"

#include <fmt/format.h>

namespace halvern::core::viewer_keys {

const char* StoreRefusal::code_name() const {
    switch (code) {
        case Code::Invalid: return "invalid";
        case Code::Write: return "write";
        case Code::ChangedOnDisk: return "changed_on_disk";
    }
    // Reached only by a value outside the enumeration.
    return "invalid";
}

std::string StoreRefusal::display() const {
    switch (code) {
        case Code::Invalid: return fmt::format("not valid: {}", text);
        case Code::Write: return fmt::format("not saved: {}", text);
        case Code::ChangedOnDisk:
            return "the trusted-keys file changed on disk since this store read it; reloaded, try again";
    }
    return text;
}

}  // namespace halvern::core::viewer_keys

#pragma once
// The name of a key lookup's answer, for the tests' expectations.

#include "core/admission/viewer_keys/store/store.hpp"

namespace halvern::core::viewer_keys::testing {

inline const char* answer_name(const KeyLookup& l) {
    switch (l.answer.index()) {
        case 0: return "active";
        case 1: return "pending";
        case 2: return "removed";
        case 3: return "unknown";
        default: return "damaged";
    }
}

}  // namespace halvern::core::viewer_keys::testing

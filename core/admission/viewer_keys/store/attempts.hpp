#pragma once
// Attempts by unlisted devices: a refused new device of a person bound to the
// PC is noted, so that the owner can allow or hide it from the window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/admission/viewer_keys/store/store.hpp"

namespace halvern::core::viewer_keys {

enum class NoteOutcome { New, Repeated, NotRecorded, Ignored };
// "New", "Repeated", "NotRecorded", "Ignored".
[[nodiscard]] const char* note_outcome_name(NoteOutcome outcome);

struct AttemptJournalItem {
    KeyId key;
    std::string kind;
    std::string platform;
    std::string refusal;  // the verdict's replacement text, else its code
    std::int64_t telegram_user_id = 0;
    std::int64_t at = 0;
};

struct RefusalVerdict {
    std::string code;
    std::optional<std::string> detail;
};

// Tells the trusted-devices view: the person, the key, whether the attempt
// is new, the try's time.
using AttemptViewHook = std::function<void(std::int64_t, const KeyId&, bool, std::int64_t)>;

// `bound`: whether the person is in the server's current binding list.
// `attempt.last_at` is the try's time.
[[nodiscard]] std::optional<AttemptJournalItem> note_attempt(ViewerKeyStore* store, bool bound, const Attempt& attempt,
                                                             const RefusalVerdict& verdict,
                                                             const AttemptViewHook& tell_view);

}  // namespace halvern::core::viewer_keys

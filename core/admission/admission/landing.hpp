#pragma once
// A session that waited for its key's change to be written is decided for
// good when the write lands: installed, refused at its turn, or gone. The
// decision uses the admission mode in force then, not the one the offer was
// decided under.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/admission/admission/admission.hpp"

namespace halvern::core::admission {

// What the landed change yields for the session's key.
struct LandedKey {
    vk::KeyId key_id;
    std::int64_t telegram_user_id = 0;
    vk::Role role = vk::Role::Guest;
    bool unconfirmed = false;
};

struct KeyWriteLanding {
    std::string_view session;
    AdmissionMode decided_in = AdmissionMode::Strict;
    bool binding_admits = false;
    vk::KeyId offered;
    std::optional<std::string> ground;
    std::optional<LandedKey> landed;
    std::optional<vk::StoreRefusal> refusal;
};

struct LandingResult {
    std::string session;
    bool go_on = false;
    Verdict verdict;
    std::optional<vk::KeyId> key_id;
    std::optional<std::string> ground;
    AdmissionMode mode = AdmissionMode::Strict;
    std::optional<SessionPerson> person;
    bool keyed = false;
    std::optional<std::string> note;
};

// The verdict of a change the store refused at its write; a «no ground»
// refusal on a key that has a removed record now is `key_revoked`.
[[nodiscard]] Verdict ground_refused_at_write(const vk::StoreRefusal& refusal, std::string_view ground,
                                              const vk::ViewerKeyStore* store, const vk::KeyId& offered);

// Decides the session whose record waits for the landed change.
[[nodiscard]] LandingResult on_key_write_landed(Admission& admission, const vk::ViewerKeyStore& store,
                                                const KeyWriteLanding& landing);

}  // namespace halvern::core::admission

#pragma once
// The trusted-devices view the window reads: built whole from the store and
// the trusted state at every publication, never changed after, shared by
// reference. The window side only ever reads the latest one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/watch.hpp"
#include "core/admission/trusted/state.hpp"
#include "core/admission/trusted/view_walk.hpp"

namespace halvern::core::trusted {

struct DamageView {
    std::string reason;  // the damage kind's name
    bool can_restore = false;
    bool can_reset = false;
    // Reading the file again may bring the list back: false where what
    // stands at its name is no file of this user's, which reads the same
    // every time (only a restore or a reset, which set it aside, work).
    bool can_reopen = true;
    friend bool operator==(const DamageView&, const DamageView&) = default;
};

enum class OwnerDevice : std::uint8_t { Ready, NeedsConfirm, NeedsDevice };
// "ready", "needs_confirm", "needs_device".
[[nodiscard]] const char* owner_device_text(OwnerDevice d);

struct DeviceOrigin {
    std::string kind;
    std::string platform;
    friend bool operator==(const DeviceOrigin&, const DeviceOrigin&) = default;
};

struct DeviceView {
    std::optional<std::int64_t> last_used_at;
    vk::KeyId key_id;
    std::string kind;
    std::string platform;
    std::optional<std::string> party_id;
    std::optional<DeviceOrigin> by;
    std::optional<vk::KeyId> by_key_id;
    std::string source;
    std::uint64_t dependents = 0;
    std::int64_t added_at = 0;
    vk::Role role = vk::Role::Guest;
    bool unconfirmed = false;
    bool in_session = false;
};

struct PersonView {
    std::vector<DeviceView> devices;
    std::vector<AttemptEntry> attempts;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::int64_t telegram_user_id = 0;
    vk::Role role = vk::Role::Guest;
    bool needs_second_step = false;
};

struct PartyView {
    std::string party_id;
    std::string party;
    vk::Person leader;
};

struct TrustedView {
    std::uint64_t rev = 0;
    std::optional<DamageView> damage = DamageView{"unreadable", false, false};
    std::vector<PersonView> people;
    std::vector<std::int64_t> waiting;
    std::vector<PartyView> parties;
    bool clean = true;
    std::uint64_t token = 1;
    bool full = false;
    bool trusted_mode = true;
    OwnerDevice owner_device = OwnerDevice::NeedsDevice;
};

// The publication slot and what the builds keep between them.
struct ViewPublisher {
    base::rt::Watch<std::shared_ptr<const TrustedView>> slot{std::make_shared<const TrustedView>()};
    std::uint64_t rev = 0;
};

// Builds the view at `now_unix_ms` (0 without a store), writes the state's
// `age_out_at` and publishes it; its line names `session` when one moved it.
void publish_view_now(TrustedState& state, ViewPublisher& publisher, std::string_view why, std::uint64_t now_unix_ms,
                      std::string_view session = {});

// Makes the state publish through `publisher`, reading the wall clock with
// `unix_now` (base's reading) at each build.
void attach_view(TrustedState& state, ViewPublisher& publisher, std::function<std::uint64_t()> unix_now);

}  // namespace halvern::core::trusted

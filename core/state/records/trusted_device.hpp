#pragma once
// The trusted-devices list's record of one device, as connection-journal
// entries carry it under "trusted_device" and "by_device": three texts in
// the order kind, platform, source.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/decode.hpp"
#include "base/json/writer.hpp"

namespace halvern::core::trusted {

struct TrustedDevice {
    std::string kind;      // the key's device kind, as listed
    std::string platform;  // the key's device platform, as listed
    std::string source;    // how the key came: "pair", "endorse", "grant", "recover", "first_use", "party"

    friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

// The reader: an object with all three keys in any order (others passed
// over), or an array of exactly the three texts in field order.
const base::json::Fields<TrustedDevice>& json_fields(const TrustedDevice*);

// Writes `key` and the device as {"kind":…,"platform":…,"source":…}, or null
// when there is none.
void trusted_device_debug(base::json::Writer& out, std::string_view key, const std::optional<TrustedDevice>& device);

// The log form: `TrustedDevice { kind: "…", platform: "…", source: "…" }`.
[[nodiscard]] std::string log_form(const TrustedDevice& device);
// `Some(TrustedDevice { … })`, or `None`.
[[nodiscard]] std::string log_form(const std::optional<TrustedDevice>& device);

}  // namespace halvern::core::trusted

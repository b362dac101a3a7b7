/*
 * Holds the three outward forms of a trusted device: the field table that the JSON reader uses,
 * the JSON object written to a journal entry, and the one-line text for the log. All three name
 * the fields in the order kind, platform, source, so a new field has to be added to each.
 */
#include "core/state/records/trusted_device.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace halvern::core::trusted {

namespace json = base::json;

// The pointer only selects the overload by its type; it has no name and its value is never read.
const json::Fields<TrustedDevice>& json_fields(const TrustedDevice*) {
    // Never destroyed: detached threads read it while the process exits.

    static const auto* fields = new json::Fields<TrustedDevice>("struct TrustedDevice",
                                                    {
                                                        json::req<&TrustedDevice::kind>("kind"),
                                                        json::req<&TrustedDevice::platform>("platform"),
                                                        json::req<&TrustedDevice::source>("source"),
                                                    });
    return *fields;
}

void trusted_device_debug(json::Writer& out, std::string_view key, const std::optional<TrustedDevice>& device) {
    out.key(key);
    if (!device) {
        out.null();
        return;
    }
    out.begin_object()
        .member("kind", device->kind)
        .member("platform", device->platform)
        .member("source", device->source)
        .end_object();
}

std::string log_form(const TrustedDevice& device) {
    // Doubled braces are fmt's escape for one literal brace.
    return fmt::format("TrustedDevice {{ kind: {}, platform: {}, source: {} }}", base::quoted(device.kind),
                       base::quoted(device.platform), base::quoted(device.source));
}

std::string log_form(const std::optional<TrustedDevice>& device) {
    return device ? fmt::format("Some({})", log_form(*device)) : "None";
}

}  // namespace halvern::core::trusted

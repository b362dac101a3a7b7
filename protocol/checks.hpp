#pragma once
// Text checks of the data-channel message contract, shared by the messages
// and by the records that carry the same values (the build's version in the
// hello, ids in agent events).

#include <optional>
#include <string>
#include <string_view>

namespace halvern::protocol {

// MAJOR.MINOR.PATCH, each part 1 to 5 ASCII digits, optionally followed by
// "-" and a suffix of 1 to 24 letters, digits, "." or "-"; at most 32 bytes.
[[nodiscard]] bool is_version_text(std::string_view text);

// A UUID in the 8-4-4-4-12 form (hex digits of either case) whose version is
// 1 to 8 and whose variant is 8, 9, a or b; the nil and the all-f UUIDs too.
[[nodiscard]] bool is_device_id(std::string_view text);

// A Windows version: three or four dot-separated runs of ASCII digits of 1-3,
// 1-3, 1-6 and 1-6 digits ("10.0.22631", "10.0.22631.4460"); at most 24 bytes.
[[nodiscard]] bool is_os_version_text(std::string_view text);

// The report the desktop start-up sends when the webview runtime is missing,
// in the key order of its JSON body.
struct StartFailureBeacon {
    std::string reason;  // "webview2_missing"
    std::string device_id;
    std::string version;
    std::string channel;  // "release" or "dev"
    std::optional<std::string> commit;
    std::string os;
    std::optional<std::string> detail_code;
};

// The key of the first field, in the order "device_id", "version", "commit",
// "os", "detail_code", that does not fit its form, or nothing. An absent
// commit or detail code fits; "reason" and "channel" are not checked.
[[nodiscard]] std::optional<std::string_view> check_start_failure_beacon(const StartFailureBeacon& beacon);

}  // namespace halvern::protocol

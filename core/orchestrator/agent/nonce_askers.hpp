#pragma once
// Who asks for the PC's nonces. The PC issues four nonces a batch and at
// most one batch every 2 s, and the backend hands one to each session
// request as it comes; a person whose requests keep coming must not be what
// keeps the batches going while someone who asks now and then finds none.
//
// Each session request that took a nonce or asks for one counts against
// its device over the last `kAskerWindow`: the viewer key the backend names
// with the request, or, when it names none, one device standing for all of
// the person's (which then has the share a person had before devices were
// told apart). A device past `kDeviceShare` such requests in that window
// asks for no refill, and its requests past the share no longer count
// against its person: a device of a person that floods does not lock out
// another device of the same person that asks now and then. The person's
// own share, `kAskerShare` requests within their devices' shares, stays the
// outer bound. Requests past a share still take what the backend holds,
// but no longer make the PC issue more. A person with none in the window is
// served first: their request asks for the refill at the earliest moment
// the rate allows. The batch size and the rate are unchanged, so the
// backend sees the same messages.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.hpp"

namespace halvern::core::agent {

inline constexpr base::Duration kAskerWindow = std::chrono::seconds(10);
// Two batches' worth: a viewer that asks again while it has no nonce stays
// well within it.
inline constexpr std::size_t kDeviceShare = 8;
// Two devices' worth: one device that floods leaves the other's share.
inline constexpr std::size_t kAskerShare = 2 * kDeviceShare;
// People remembered at most; the quietest are forgotten first.
inline constexpr std::size_t kAskersKept = 1024;
// Devices remembered per person; the quietest are forgotten first.
inline constexpr std::size_t kDevicesKept = 16;

class NonceAskers {
public:
    struct Asked {
        // Whether this request may ask for a refill.
        bool refill = false;
        // None of this person's requests in the window before this one.
        bool fresh = false;
        // This person's requests in the window that count (within their
        // devices' shares), this one included when it counts.
        std::size_t in_window = 0;
        // This device's requests in the window, this one included (counted
        // up to one past the share).
        std::size_t device_in_window = 0;
        // The device was past its share (and the request did not count
        // against its person).
        bool device_past_share = false;
    };

    // The device a request names: a viewer key id as the backend writes it
    // (URL-safe base64, at most 64 characters); anything else names none.
    [[nodiscard]] static std::optional<std::string> device_of(const std::optional<std::string>& key_id);

    // Counts one request of `person` from `device` (none: the one device
    // that stands for all of theirs) at `now` (monotonic).
    Asked ask(std::int64_t person, const std::optional<std::string>& device, base::Instant now);

    [[nodiscard]] std::size_t people() const { return asks_.size(); }

private:
    struct Person {
        std::deque<base::Instant> counted;  // requests within their devices' shares
        std::unordered_map<std::string, std::deque<base::Instant>> devices;  // "" for the unnamed one
    };
    void forget_quiet(base::Instant now);

    std::unordered_map<std::int64_t, Person> asks_;
};

}  // namespace halvern::core::agent

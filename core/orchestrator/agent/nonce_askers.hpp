#pragma once
// Who asks for the PC's nonces. The PC issues four nonces a batch and at
// most one batch every 2 s, and the backend hands one to each session
// request as it comes; a person whose requests keep coming must not be what
// keeps the batches going while someone who asks now and then finds none.
//
// Each session request that took a nonce or asks for one counts against
// its device over the last `kAskerWindow`: the viewer key the backend names
// with the request when the PC knows it (a key of its viewer-keys list, of
// the person asking); every key id it does not know counts against one
// small share of the person's, `kUnknownShare`, so that ids made up one
// after another never spend what the known devices need; and when the
// backend names none, one device stands for all of the person's (which then
// has the share a person had before devices were told apart). A device
// past its share (`kDeviceShare`) of such requests in that window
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
// Every key id the PC does not know, together: a new device's first asks,
// and no more.
inline constexpr std::size_t kUnknownShare = 2;
// People remembered at most; the quietest are forgotten first.
inline constexpr std::size_t kAskersKept = 1024;
// Devices remembered per person; the quietest are forgotten first.
inline constexpr std::size_t kDevicesKept = 16;

// Which share a session request draws on (its device as the PC sees it).
struct AskingDevice {
    enum class Kind : std::uint8_t {
        Known,    // a key of the PC's list, of the person asking: a share of its own
        Unknown,  // a key id the PC does not know: the one share of all of them
        Unnamed,  // the backend named none: the one device standing for the person's
    };
    Kind kind = Kind::Unnamed;
    std::string key_id;  // Known only

    // The share's name: the key id for a known one, "?" for the unknown
    // ones, "" for the unnamed one (no key id is either).
    [[nodiscard]] std::string share_name() const {
        return kind == Kind::Known ? key_id : kind == Kind::Unknown ? std::string("?") : std::string();
    }
};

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

    // Counts one request of `person` from `device` at `now` (monotonic).
    Asked ask(std::int64_t person, const AskingDevice& device, base::Instant now);

    [[nodiscard]] std::size_t people() const { return asks_.size(); }

private:
    struct Person {
        std::deque<base::Instant> counted;  // requests within their devices' shares
        // By share name (AskingDevice::share_name).
        std::unordered_map<std::string, std::deque<base::Instant>> devices;
    };
    void forget_quiet(base::Instant now);

    std::unordered_map<std::int64_t, Person> asks_;
};

}  // namespace halvern::core::agent

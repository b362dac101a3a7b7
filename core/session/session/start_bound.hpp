#pragma once
// How many sessions the PC runs at once. Each live session holds a capture,
// an encoder and a dozen threads (and its memory); a viewer that sends
// offers in a burst must not make more of them than the PC can carry, nor
// slow the owner's own commands down. The driver counts the live sessions
// and those whose start is under way where it admits a start, and refuses
// the next with "busy" before anything is made for it: no socket, no peer,
// no capture, no encoder, no thread.
//
// The places are not all open to every start: those the PC cannot tell
// apart must not take the room of those it knows. A start of the PC's
// owner from a device whose key the PC knows as theirs may take the last
// place; anyone else's start leaves that one to the owner; a start of a
// request that named a key the PC does not know, or none, leaves one more
// to the known devices. A hostile page whose offers never connect (each
// holds its place until the proof's limit) thus never locks out the owner
// nor a known device.
//
// A burst of refusals is journaled and warned about once; it ends when no
// refusal came for `kBusyBurstGap`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/time.hpp"

namespace halvern::core::session {

// Live and starting sessions together.
inline constexpr std::size_t kMaxSessions = 4;
inline constexpr base::Duration kBusyBurstGap = std::chrono::seconds(30);

// Who a start is for, as the request told it.
struct StartStanding {
    // A key the PC knows as the asking person's named the request.
    bool known_device = false;
    // The person was bound as the PC's owner.
    bool owner = false;
};

// How many places, live and starting together, may be taken when a start
// of this standing is admitted: it is refused once this many are.
[[nodiscard]] constexpr std::size_t places_open_to(StartStanding standing) {
    if (!standing.known_device) return kMaxSessions - 2;
    return standing.owner ? kMaxSessions : kMaxSessions - 1;
}

class StartBound {
public:
    // A start's place, held from its admission until the start has ended
    // (the session registered as live, or given up).
    class Place {
    public:
        explicit Place(std::shared_ptr<StartBound> bound) : bound_(std::move(bound)) {}
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        ~Place();

    private:
        std::shared_ptr<StartBound> bound_;
    };

    struct Refused {
        // The first refusal of its burst: journaled and warned about.
        bool first_of_burst = false;
        // Refusals of this burst so far, this one included.
        std::uint64_t in_burst = 0;
    };

    // Admits one more start of `standing` beside `live` registered
    // sessions, or refuses it. `now` is monotonic.
    [[nodiscard]] static std::optional<Place> admit(const std::shared_ptr<StartBound>& bound, std::size_t live,
                                                    StartStanding standing, base::Instant now, Refused& refused);

    [[nodiscard]] std::size_t starting() const { return starting_; }

private:
    std::size_t starting_ = 0;
    std::optional<base::Instant> last_refused_;
    std::uint64_t in_burst_ = 0;
};

}  // namespace halvern::core::session

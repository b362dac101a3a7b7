#include "platform/linux/x11_pointer_track.hpp"

#include <map>

namespace halvern::platform::x11 {

std::shared_ptr<PointerTrack> PointerTrack::of(const std::string& display) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<PointerTrack>> tracks;
    std::lock_guard lock(mutex);
    auto& slot = tracks[display];
    auto track = slot.lock();
    if (!track) {
        track = std::make_shared<PointerTrack>();
        slot = track;
    }
    return track;
}

}  // namespace halvern::platform::x11

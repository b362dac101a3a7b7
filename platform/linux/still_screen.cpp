#include "platform/linux/still_screen.hpp"

namespace halvern::platform::x11 {

void StillScreen::given(TimePoint now) { last_given_ = now; }

bool StillScreen::ask_due(TimePoint now) const {
    if (asked_at_) return false;
    // Before the first picture the source gives one at once anyway.
    return last_given_ && now >= *last_given_ + repeat_every_;
}

void StillScreen::asked(TimePoint now) { asked_at_ = now; }

StillScreen::Heard StillScreen::answered(TimePoint now) {
    asked_at_.reset();
    Heard heard;
    heard.again = silent_;
    silent_ = false;
    // A change given while the question was open already kept the video
    // going: no repeat right after it.
    heard.repeat = last_given_ && now >= *last_given_ + repeat_every_;
    return heard;
}

bool StillScreen::fell_silent(TimePoint now) {
    if (silent_ || !asked_at_ || now < *asked_at_ + answer_within_) return false;
    silent_ = true;
    return true;
}

bool StillScreen::note_silence() {
    if (silent_) return false;
    silent_ = true;
    return true;
}

bool StillScreen::note_answer() {
    if (!silent_) return false;
    silent_ = false;
    return true;
}

std::optional<StillScreen::TimePoint> StillScreen::next_look() const {
    if (asked_at_) return silent_ ? std::nullopt : std::optional(*asked_at_ + answer_within_);
    if (!last_given_) return std::nullopt;
    return *last_given_ + repeat_every_;
}

}  // namespace halvern::platform::x11

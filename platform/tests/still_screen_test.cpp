#include "platform/linux/still_screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::platform::x11 {
namespace {

using std::chrono::milliseconds;
using TimePoint = StillScreen::TimePoint;

const TimePoint kStillStart{};
TimePoint at(int ms) { return kStillStart + milliseconds(ms); }

TEST(StillScreen, AsksOnlyOncePeriodAfterThePictureAndOneQuestionAtATime) {
    StillScreen still;
    EXPECT_FALSE(still.ask_due(at(5'000))) << "before the first picture the source gives one at once";
    still.given(at(0));
    EXPECT_FALSE(still.ask_due(at(999)));
    EXPECT_EQ(still.next_look(), at(1'000));
    EXPECT_TRUE(still.ask_due(at(1'000)));
    still.asked(at(1'000));
    EXPECT_FALSE(still.ask_due(at(1'500))) << "a second question while one is open";
    EXPECT_EQ(still.next_look(), at(3'000)) << "the open question's deadline";
}

// Each step: the time, what happens, and what the still screen should say.
struct StillStep {
    int ms;
    enum { give, ask, answer, look } what;
    bool repeat = false;  // answer: the picture is to be given again
    bool again = false;   // answer: it ends a silence
    bool silent = false;  // look: it falls silent here
};

TEST(StillScreen, RepeatsWhileTheServerAnswersAndSaysOnceWhenItStopsAndGoesOn) {
    struct Case {
        std::string name;
        std::vector<StillStep> steps;
    };
    const std::vector<Case> cases = {
        {"a still screen whose server answers has its picture given again each period",
         {{0, StillStep::give}, {1'000, StillStep::ask}, {1'003, StillStep::answer, true},
          {1'003, StillStep::give}, {2'003, StillStep::ask}, {2'010, StillStep::answer, true}}},
        {"an answer slower than the period but within the deadline is no silence",
         {{0, StillStep::give}, {1'000, StillStep::ask}, {2'999, StillStep::look}, {2'999, StillStep::answer, true}}},
        {"a change given while the question was open needs no repeat right after it",
         {{0, StillStep::give}, {1'000, StillStep::ask}, {1'200, StillStep::give}, {1'210, StillStep::answer, false}}},
        {"a server that stops falls silent once at the deadline, and says so once when it answers",
         {{0, StillStep::give}, {1'000, StillStep::ask}, {2'999, StillStep::look}, {3'000, StillStep::look, false, false, true},
          {9'000, StillStep::look}, {60'000, StillStep::answer, true, true}, {60'000, StillStep::give},
          {61'000, StillStep::ask}, {61'002, StillStep::answer, true}}},
        {"a second stop is told again",
         {{0, StillStep::give}, {1'000, StillStep::ask}, {3'000, StillStep::look, false, false, true},
          {4'000, StillStep::answer, true, true}, {4'000, StillStep::give}, {5'000, StillStep::ask},
          {7'500, StillStep::look, false, false, true}, {8'000, StillStep::answer, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StillScreen still;
        for (const auto& s : c.steps) {
            SCOPED_TRACE("at " + std::to_string(s.ms) + " ms");
            switch (s.what) {
            case StillStep::give:
                still.given(at(s.ms));
                break;
            case StillStep::ask:
                ASSERT_TRUE(still.ask_due(at(s.ms)));
                still.asked(at(s.ms));
                break;
            case StillStep::answer: {
                ASSERT_TRUE(still.asking());
                auto heard = still.answered(at(s.ms));
                EXPECT_EQ(heard.repeat, s.repeat);
                EXPECT_EQ(heard.again, s.again);
                EXPECT_FALSE(still.silent());
                break;
            }
            case StillStep::look:
                EXPECT_EQ(still.fell_silent(at(s.ms)), s.silent);
                if (s.silent) {
                    EXPECT_EQ(still.next_look(), std::nullopt) << "only the answer wakes a silent one";
                }
                break;
            }
        }
    }
}

}  // namespace
}  // namespace halvern::platform::x11

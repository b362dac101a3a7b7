#include "app/src/maintenance/maintenance.hpp"

#include <gtest/gtest.h>

namespace halvern::app::maintenance {
namespace {

TEST(FakerInputMaintenance, OneOperationAtATime) {
    EXPECT_FALSE(fakerinput_maintenance_running());
    ASSERT_TRUE(begin_fakerinput_maintenance());
    EXPECT_TRUE(fakerinput_maintenance_running());
    EXPECT_FALSE(begin_fakerinput_maintenance());
    end_fakerinput_maintenance();
    EXPECT_FALSE(fakerinput_maintenance_running());
}

}  // namespace
}  // namespace halvern::app::maintenance

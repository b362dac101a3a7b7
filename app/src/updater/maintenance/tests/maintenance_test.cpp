#include "app/src/updater/maintenance/maintenance.hpp"

#include <gtest/gtest.h>

namespace halvern::app::maintenance {
namespace {

TEST(Maintenance, OneOperationAtATime) {
    EXPECT_FALSE(maintenance_is_running());
    ASSERT_TRUE(claim_maintenance());
    EXPECT_TRUE(maintenance_is_running());
    EXPECT_FALSE(claim_maintenance());
    release_maintenance();
    EXPECT_FALSE(maintenance_is_running());
}

}  // namespace
}  // namespace halvern::app::maintenance

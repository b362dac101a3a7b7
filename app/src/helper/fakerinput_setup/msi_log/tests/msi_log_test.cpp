#include "app/src/helper/fakerinput_setup/msi_log/msi_log.hpp"

#include <gtest/gtest.h>

namespace halvern::app::fakerinput_setup {
namespace {

TEST(MsiLogName, AcceptsTheSetUpsNamesAndGivesTheirStamp) {
    EXPECT_EQ(is_msi_log_name("msiexec-fakerinput-install-20240102-030405Z.log"), "20240102-030405Z");
    EXPECT_EQ(is_msi_log_name("msiexec-fakerinput-x-20240102-030405Z.log"), "20240102-030405Z");
    for (std::string_view bad : {"msiexec-fakerinput--20240102-030405Z.log", "msiexec-fakerinput-Install-20240102-030405Z.log",
                                 "msiexec-fakerinput-install-20240102-030405.log", "msiexec-fakerinput-install-2024010-0304051Z.log",
                                 "msiexec-fakerinput-install_20240102-030405Z.log", "msiexec-fakerinput-install-20240102-030405Z.txt",
                                 "msiexec-other-install-20240102-030405Z.log", ""}) {
        EXPECT_FALSE(is_msi_log_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace halvern::app::fakerinput_setup

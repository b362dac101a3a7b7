/*
 * Checks that the admission mode is derived from the store's state, and that a listed key is
 * summarised as three strings, the last taken from its source.
 */
#include "core/admission/trusted/records.hpp"

#include <gtest/gtest.h>

#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::trusted {
namespace {

namespace vk = viewer_keys;
using protocol::AdmissionMode;

TEST(AdmissionMode, DerivedFromTheStore) {
    // Having no store gives Strict, while a newly built one gives Observe.
    EXPECT_EQ(admission_mode(nullptr), AdmissionMode::Strict);
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    EXPECT_EQ(admission_mode(&store), AdmissionMode::Observe);
    store.loaded()->trusted_devices_mode = true;
    EXPECT_EQ(admission_mode(&store), AdmissionMode::Strict);
    struct Row {
        std::uint8_t mode_file;
        AdmissionMode want;
    } rows[] = {{0, AdmissionMode::Observe}, {1, AdmissionMode::Strict}, {2, AdmissionMode::Strict}};
    // A damaged list has no trusted_devices_mode to read, so mode_file decides: 0 gives Observe, 1
    // and 2 give Strict.
    store.list = vk::Damage{};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode_file);
        store.mode_file = row.mode_file;
        EXPECT_EQ(admission_mode(&store), row.want);
    }
}

TEST(TrustedDevice, NamesTheSourceKind) {
    auto key = vk::testing::listed(vk::testing::fresh_key(), 1, vk::source::FirstUse{});
    EXPECT_EQ(trusted_device(key), (TrustedDevice{"browser", "linux", "first_use"}));
}

}  // namespace
}  // namespace halvern::core::trusted

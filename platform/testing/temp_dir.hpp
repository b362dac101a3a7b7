#pragma once
// The tests' one scratch folder (base/testing/temp_dir.hpp), by the name the
// tests above the platform know it.

#include "base/testing/temp_dir.hpp"

namespace halvern::platform {

using TempDir = base::testing::TempDir;

}  // namespace halvern::platform

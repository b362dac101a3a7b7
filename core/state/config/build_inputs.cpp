// The only file that sees the build-time inputs, so that a new stamp
// recompiles this file alone.
#include "core/state/config/build_info.hpp"

#ifndef HALVERN_BUILD_COMMIT
#define HALVERN_BUILD_COMMIT ""
#endif
#ifndef HALVERN_BUILD_DIRTY
#define HALVERN_BUILD_DIRTY ""
#endif
#ifndef HALVERN_BUILD_TIME
#define HALVERN_BUILD_TIME ""
#endif
#ifndef HALVERN_BUILD_CHANNEL
#define HALVERN_BUILD_CHANNEL ""
#endif
#ifndef HALVERN_VERSION
#define HALVERN_VERSION "0.0.0"
#endif
#ifndef HALVERN_TEST_SIGNING_KEY
#define HALVERN_TEST_SIGNING_KEY 0
#endif

namespace halvern::core::build_info {

BuildInputs compiled_build_inputs() {
    return BuildInputs{HALVERN_BUILD_COMMIT, HALVERN_BUILD_DIRTY, HALVERN_BUILD_TIME, HALVERN_BUILD_CHANNEL,
                       HALVERN_VERSION};
}

bool compiled_with_test_signing_key() { return HALVERN_TEST_SIGNING_KEY != 0; }

}  // namespace halvern::core::build_info

#pragma once
// The build's stamp: what it was built from, when, and for which channel,
// fixed when the program is compiled. `BuildInfo` is made once before
// logging starts and shared read-only for the life of the process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::core::build_info {

enum class BuildChannel { Release, Dev };

// "release" / "dev".
[[nodiscard]] std::string_view channel_text(BuildChannel channel);

struct BuildInfo {
    std::string version;
    BuildChannel channel = BuildChannel::Dev;
    std::optional<std::string> commit;  // lower case, 7 to 40 hex digits
    std::optional<bool> dirty;          // absent when unknown
    std::optional<std::string> built_at;  // YYYY-MM-DDTHH:MM:SSZ
    bool test_signing_key = false;
    // One text for each stamp input that was given but not accepted.
    std::vector<std::string> problems;

    friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// The build-time inputs as they were given (each may be empty).
struct BuildInputs {
    std::string commit;   // HALVERN_BUILD_COMMIT
    std::string dirty;    // HALVERN_BUILD_DIRTY
    std::string time;     // HALVERN_BUILD_TIME
    std::string channel;  // HALVERN_BUILD_CHANNEL
    std::string version;  // the package version
};

// Whether this build takes the tests' switches from its environment (the
// stand-in backend's address and CA, the command socket, the link shaper,
// the Telegram stand-in's bot and key): a development build only. A build
// configured without a channel is a release build.
[[nodiscard]] bool honours_test_switches(const BuildInfo& info);

// The inputs this program was compiled with.
[[nodiscard]] BuildInputs compiled_build_inputs();
// Whether this build carries the test attestation key (a build-time switch).
[[nodiscard]] bool compiled_with_test_signing_key();

// `BuildInfo` from the inputs; never fails and never logs.
[[nodiscard]] BuildInfo read_build_stamp(const BuildInputs& inputs);
// From the inputs this program was compiled with.
[[nodiscard]] BuildInfo read_build_stamp();

// The version alone for a clean release build with a commit, else
// "version · 1a2b3c4-dirty · release" and the like.
[[nodiscard]] std::string build_label(const BuildInfo& info);

// The build's start lines: the label line with its fields, one warning per
// refused stamp value, and a note when the build carries no stamp.
void build_info(const BuildInfo& info, std::string_view program_name);

// The build record of `agent_hello`.
struct BuildStamp {
    std::string version;
    std::optional<std::string> commit;
    std::optional<bool> dirty;
    BuildChannel channel = BuildChannel::Dev;

    friend bool operator==(const BuildStamp&, const BuildStamp&) = default;
};

// The hello's build fields, or nothing (with one warning) when a field would
// break the message contract.
[[nodiscard]] std::optional<BuildStamp> hello_build_fields(const BuildInfo& info);

}  // namespace halvern::core::build_info

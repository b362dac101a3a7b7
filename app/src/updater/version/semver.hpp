#pragma once
// Release versions in SemVer 2.0 form: major.minor.patch, optional
// pre-release identifiers after "-" and build metadata after "+". The reader
// takes the text exactly (no prefix, no white space); callers that accept a
// leading "v" drop it themselves.
//
// Order is SemVer precedence with build metadata as the last tie-break, so
// that two releases that differ only in their build metadata still compare:
// 1.4.0+build.8 is newer than 1.4.0+build.7. Equality is equality of every
// part, build metadata included.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app::updater::version {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // identifiers, without the dots
    std::vector<std::string> build;  // identifiers, without the dots

    friend bool operator==(const SemVer&, const SemVer&) = default;
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// The version, or why the text is none (the reason names the place).
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

// The canonical text: "1.4.0", "1.4.0-beta.2", "1.4.0+build.7".
[[nodiscard]] std::string version_text(const SemVer& version);

}  // namespace halvern::app::updater::version

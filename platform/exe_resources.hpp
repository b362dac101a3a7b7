#pragma once
// The application manifest of a Windows program, read from its file as data
// (nothing of it runs): the PE headers, the section that holds the resource
// directory, and the resource of type RT_MANIFEST (24) with the id 1, in
// whatever language comes first. Every offset and size is checked against
// the file; the directory is walked at most three levels deep over at most
// 4,096 entries, and a manifest over 1 MiB is refused.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::platform {

inline constexpr std::size_t kManifestCap = 1'048'576;
inline constexpr std::size_t kResourceEntryCap = 4'096;

// The manifest's bytes; none when the program has none (or an empty one);
// or why the file is not a program that can be read.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_exe_manifest(const std::filesystem::path& exe);

// The same over the file's bytes, for what is already in memory.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> manifest_from_image(std::string_view image);

}  // namespace halvern::platform

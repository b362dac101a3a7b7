#pragma once
// The root window of an X server as a binary PPM, for the screenshots
// tests keep.

#include <cstdint>
#include <filesystem>
#include <string>

namespace halvern::platform {

// False when the server or its image cannot be read, or the file written.
bool screenshot_root(const std::string& display, const std::filesystem::path& file);

// Whether some pixel of the root window has the colour 0xRRGGBB exactly.
bool root_shows_colour(const std::string& display, std::uint32_t rgb);

}  // namespace halvern::platform

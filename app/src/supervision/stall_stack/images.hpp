#pragma once
// The loaded images of this process and their executable segments, taken
// once per capture (each image's file name is read once), and what a stack
// word is in their terms: "name+0xoffset" when it lies inside an executable
// segment, and whether the bytes before it end in a call. Words are
// untrusted: only executable segments are read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app::stall_stack {

struct ImageSegment {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;  // one past
};

struct Image {
    std::uintptr_t base = 0;  // the load bias offsets count from
    std::string name;         // sanitised file name, "?" when unknown
    std::vector<ImageSegment> executable;
};

using ModuleNames = std::vector<Image>;

// The images now loaded.
[[nodiscard]] ModuleNames loaded_images();

struct AddressText {
    std::string text;
    bool after_call = false;
};

[[nodiscard]] std::optional<AddressText> describe_address(const ModuleNames& images, std::uintptr_t address);

// Letters, digits, "+-._" kept, any other character "_", at most 64; empty
// is "?". `path` is cut after its last slash first.
[[nodiscard]] std::string sanitise_module_name(std::string_view path);

}  // namespace halvern::app::stall_stack

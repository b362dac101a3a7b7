#pragma once
// The page's files, brotli-compressed into the program at build time.

#include <cstddef>
#include <span>
#include <string_view>

namespace halvern::app::shell_config {

struct EmbeddedAsset {
    std::string_view path;  // "index.html", "assets/index-….js"
    const unsigned char* data;
    std::size_t size;
    std::size_t whole_size;
};

[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

}  // namespace halvern::app::shell_config

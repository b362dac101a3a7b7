#pragma once
// The simulated Windows Installer's state, `products.json` in its folder:
// the products it holds, what it lists under an UpgradeCode, and whether
// the driver's device is there. The queries read it afresh each time and
// the simulated msiexec rewrites it, so an install or removal is seen by
// the program as it would be on Windows.
//
//   {"products": [{"code": "{…}", "state": 5, "version": "0.1.1"}],
//    "related": ["{…}"],
//    "device": {"present": true, "after_probes": 4}}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvern::platform {

struct InstalledProduct {
    std::string code;
    std::int32_t state = 5;
    std::optional<std::string> version;
    // A MsiGetProductInfoW result other than 0 for its version.
    std::optional<std::uint32_t> version_error;
};

struct SimDevice {
    bool present = false;
    // The device answers from the probe after this many once it is present.
    std::uint32_t after_probes = 0;
};

struct InstalledProducts {
    std::vector<InstalledProduct> products;
    // Listed under any UpgradeCode, in this order.
    std::vector<std::string> related;
    // The enumeration fails at this index with this code.
    std::optional<std::uint32_t> related_error_at;
    std::optional<std::uint32_t> related_error;
    SimDevice device;
};

inline constexpr std::size_t kProductsFileLimit = 1024 * 1024;

// The file, read without following a link, at most 1 MiB, strictly; a
// missing file is a PC with nothing installed.
[[nodiscard]] std::expected<InstalledProducts, std::string> read_installed_products(const std::filesystem::path& file);
// Written through a temporary file and a rename.
[[nodiscard]] std::expected<void, std::string> write_installed_products(const std::filesystem::path& file,
                                                                        const InstalledProducts& products);

}  // namespace halvern::platform

#pragma once
// The device identity: one long-lived Ed25519 key pair per PC. The secret
// key (the RFC 8032 seed) lives in identity.json in the data directory; the
// public key is derived from it and identifies the PC to the backend. An
// existing identity file is never replaced.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/random.hpp"
#include "core/state/config/data_dir.hpp"

namespace halvern::core::identity {

class DeviceIdentity {
public:
    // Derives the public key of a 32-byte seed.
    [[nodiscard]] static base::Result<DeviceIdentity> from_seed(std::span<const std::uint8_t, 32> seed);

    DeviceIdentity(const DeviceIdentity&) = default;
    DeviceIdentity& operator=(const DeviceIdentity&) = default;
    ~DeviceIdentity();

    [[nodiscard]] const std::array<std::uint8_t, 32>& secret_key() const { return secret_; }
    [[nodiscard]] const std::array<std::uint8_t, 32>& public_key() const { return public_; }
    // Standard base64 with padding (44 characters), as logs show it.
    [[nodiscard]] std::string public_key_base64() const;

    // The Ed25519 signature of `message`.
    [[nodiscard]] base::Result<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> message) const;

private:
    DeviceIdentity() = default;
    std::array<std::uint8_t, 32> secret_{};
    std::array<std::uint8_t, 32> public_{};
};

// Reads identity.json from the data directory, or creates it (mode 0600,
// through a temporary file) on a device that has none.
[[nodiscard]] base::Result<DeviceIdentity> load_identity(const paths::DataPaths& paths = paths::process_paths(),
                                                         base::RandomSource& random = base::system_random());

}  // namespace halvern::core::identity

#pragma once
// The hardware fingerprint: a SHA-256 digest over three identifiers of the
// PC (machine GUID, SMBIOS system UUID, system disk serial) with a flag for
// a virtual machine. Only the digest and the number of parts read leave this
// module, never the identifiers.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "platform/machine.hpp"

namespace halvern::hw {

struct HwIdentity {
    std::string hash;  // 43 base64url characters
    bool vm = false;
    std::uint8_t parts = 0;  // 1 to 3

    friend bool operator==(const HwIdentity&, const HwIdentity&) = default;
};

// A part's value, or the reason it was not read.
using PartReading = std::expected<std::string, std::string>;

struct Parts {
    PartReading machine_guid, smbios_uuid, disk_serial;
};

// The judging of each part's raw value.
[[nodiscard]] PartReading judge_machine_guid(std::string_view raw);
[[nodiscard]] PartReading judge_system_uuid(const std::array<std::uint8_t, 16>& uuid);
[[nodiscard]] PartReading judge_disk_serial(std::string_view raw);

// "halvern-hw-v1", 0x00, then per part: name length, name, read flag, and
// for a read part its value's length (u32 big-endian) and bytes.
[[nodiscard]] std::string hash_input(const Parts& parts);
// base64url without padding of SHA-256.
[[nodiscard]] std::string fingerprint_hash(std::string_view input);

// Reads and judges the three parts, logs, and builds the result. Never fails.
[[nodiscard]] std::optional<HwIdentity> read_hw_fingerprint(platform::MachineFacts& facts,
                                                            const base::Clock& clock = base::system_clock());

// A once-set cell for the result: the first `get` reads, callers that come
// meanwhile wait for it, later ones get a copy of what was kept (an absent
// result included).
class FingerprintCell {
public:
    [[nodiscard]] std::optional<HwIdentity> get(platform::MachineFacts& facts, const base::Clock& clock);

private:
    std::once_flag once_;
    std::optional<HwIdentity> kept_;
};

// The process's fingerprint: read once, on the first call, on the calling
// thread (a blocking read, never on the async workers); every later call,
// and one made while the first runs, gets the same answer.
[[nodiscard]] std::optional<HwIdentity> hw_fingerprint();

}  // namespace halvern::hw

#pragma once
// CRC-32c (Castagnoli), the checksum of every SCTP packet (RFC 9260
// appendix A). Table-driven, with the SSE4.2 CRC32 instruction when the CPU
// has it.

#include <cstdint>
#include <span>

namespace pelago::sctp {

// The CRC-32c of `bytes` (initial value all ones, final complement): the
// check value of "123456789" is 0xE3069283.
[[nodiscard]] std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// The same with the table alone, for tests that compare the two paths.
[[nodiscard]] std::uint32_t crc32c_portable(std::span<const std::uint8_t> bytes);

// Whether `crc32c` uses the CPU instruction.
[[nodiscard]] bool crc32c_uses_hardware();

}  // namespace pelago::sctp

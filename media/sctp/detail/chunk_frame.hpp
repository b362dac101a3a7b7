#pragma once
// Writing a chunk's 4-byte header (RFC 9260 section 3.2): type, flags and a
// length that counts the header and the value but not the padding.

#include <cstdint>

#include "media/common/bytes.hpp"

namespace pelago::sctp::detail {

class ChunkFrame {
public:
    ChunkFrame(be::Appender& w, std::uint8_t type, std::uint8_t flags) : w_(w), start_(w.size()) {
        w.u8(type);
        w.u8(flags);
        w.u16(0);
    }
    ~ChunkFrame() {
        w_.patch_u16(start_ + 2, static_cast<std::uint16_t>(w_.size() - start_));
        w_.pad4();
    }
    ChunkFrame(const ChunkFrame&) = delete;
    ChunkFrame& operator=(const ChunkFrame&) = delete;

private:
    be::Appender& w_;
    std::size_t start_;
};

}  // namespace pelago::sctp::detail

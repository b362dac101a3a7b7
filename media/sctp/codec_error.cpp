#include "media/sctp/codec_error.hpp"

namespace pelago::sctp {

const char* to_string(CodecErrorKind kind) {
    switch (kind) {
        case CodecErrorKind::PacketTooShort: return "PacketTooShort";
        case CodecErrorKind::BadChecksum: return "BadChecksum";
        case CodecErrorKind::ChunkTooShort: return "ChunkTooShort";
        case CodecErrorKind::BadChunkLength: return "BadChunkLength";
        case CodecErrorKind::BadParameterLength: return "BadParameterLength";
        case CodecErrorKind::EmptyData: return "EmptyData";
        case CodecErrorKind::MissingParameter: return "MissingParameter";
        case CodecErrorKind::BadParameter: return "BadParameter";
    }
    return "Unknown";
}

std::string to_string(const CodecError& error) {
    return std::string(to_string(error.kind)) + " at " + std::to_string(error.offset);
}

}  // namespace pelago::sctp

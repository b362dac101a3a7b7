#pragma once
// The stack's codec kinds, in the order the rest of the stack relies on.

#include <cstdint>
#include <string_view>

namespace pelago {

enum class Codec : std::uint8_t {
    Opus,
    Pcmu,
    Pcma,
    G722,
    Cn,
    H264,
    H265,
    H266,
    Vp8,
    Vp9,
    Av1,
    TelephoneEvent,
    Rtx,
    Red,
    Null,
    Unknown,
};

// "opus", "PCMU", "PCMA", "G722", "CN", "H264", "H265", "H266", "VP8", "VP9",
// "AV1", "telephone-event", "rtx", "red", "null", "unknown".
[[nodiscard]] constexpr std::string_view codec_name(Codec c) {
    constexpr std::string_view names[] = {"opus", "PCMU", "PCMA",  "G722",            "CN",  "H264",
                                          "H265", "H266", "VP8",   "VP9",             "AV1", "telephone-event",
                                          "rtx",  "red",  "null",  "unknown"};
    return names[static_cast<std::uint8_t>(c)];
}

[[nodiscard]] constexpr bool is_audio_codec(Codec c) {
    return c <= Codec::Cn || c == Codec::TelephoneEvent;
}
[[nodiscard]] constexpr bool is_video_codec(Codec c) {
    return c >= Codec::H264 && c <= Codec::Av1;
}

}  // namespace pelago

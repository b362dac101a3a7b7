// The WebSocket frame reader and the upgrade answer's check on arbitrary
// server bytes: no read past the input, no buffering past the message cap,
// every fault a value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/signaling/ws/frame_codec.hpp"
#include "transport/signaling/ws/http_upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern::transport::signaling::ws;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)check_upgrade_response(bytes, "dGhlIHNhbXBsZSBub25jZQ==");
    // Fed whole, then in pieces of the first byte's size.
    for (std::size_t step : {size, std::size_t{1} + (size ? data[0] % 7 : 0)}) {
        FrameReader reader;
        for (std::size_t at = 0; at < size; at += step) {
            reader.feed(bytes.substr(at, step));
            for (;;) {
                auto item = reader.next();
                if (!item) {
                    (void)item.error().text();
                    break;
                }
                if (!*item) break;
            }
        }
    }
    return 0;
}

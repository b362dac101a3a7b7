// The signalling message reader on arbitrary frame texts: a whole message
// or one line of error text, never anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/signaling/message_log.hpp"
#include "transport/signaling/messages/server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern::transport::signaling;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = deserialize_server_message(text);
    if (m) {
        (void)m->kind();
        (void)m->session();
    } else {
        (void)peek_message_type(text);
    }
    return 0;
}

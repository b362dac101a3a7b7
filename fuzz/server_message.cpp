// The signalling message reader on arbitrary frame texts: a whole message,
// or an error that is one line (no control character of the frame comes
// through unescaped) and, as the pump logs it, of bounded length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/quote.hpp"
#include "fuzz/quiet_log.hpp"
#include "transport/signaling/message_log.hpp"
#include "transport/signaling/messages/server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern::transport::signaling;
    halvern::fuzz::quiet_log();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = deserialize_server_message(text);
    if (m) {
        (void)m->kind();
        (void)m->session();
        return 0;
    }
    const std::string& error = m.error();
    if (error.empty() || halvern::base::has_controls(error)) std::abort();
    // "{prefix}… ({n} bytes)": the prefix, the ellipsis and a 20-digit count.
    if (bounded_text(error, kQuotedErrorPrefix).size() > kQuotedErrorPrefix + 3 + 29) std::abort();
    (void)peek_message_type(text);
    return 0;
}

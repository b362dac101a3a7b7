#include "platform/windows.hpp"

#include "base/utf8.hpp"

namespace halvern::platform {

std::string bounded_utf8(std::string_view bytes, std::size_t units) {
    std::string out;
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = base::next_code_point(bytes, pos);
        std::size_t n = c > 0xFFFF ? 2 : 1;
        if (used + n > units) break;
        used += n;
        base::append_utf8(out, c);
    }
    return out;
}

}  // namespace halvern::platform

#include "app/src/logs/log_file/file_name_safe.hpp"

namespace halvern::app::log_file {

std::string file_name_safe(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == 8) break;
        bool safe = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (safe) out.push_back(c);
    }
    return out.empty() ? std::string("session") : out;
}

}  // namespace halvern::app::log_file

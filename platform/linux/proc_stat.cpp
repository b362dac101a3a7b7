#include "platform/linux/proc_stat.hpp"

#include <charconv>

namespace halvern::platform {

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat line;
    line.comm = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    // Fields 3 onward, split at blanks.
    std::size_t field = 3;
    std::size_t pos = 0;
    while (pos < rest.size() && field <= 22) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        auto end = rest.find_first_of(" \n", pos);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view word = rest.substr(pos, end - pos);
        if (field == 3 && !word.empty()) line.state = word[0];
        if (field == 4) std::from_chars(word.data(), word.data() + word.size(), line.parent);
        if (field == 22) {
            auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), line.start_ticks);
            if (ec != std::errc() || p != word.data() + word.size() || word.empty()) return std::nullopt;
            return line;
        }
        pos = end;
        ++field;
    }
    return std::nullopt;
}

}  // namespace halvern::platform

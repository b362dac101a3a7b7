#include "core/state/agent_text/checks.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "i18n/unicode_text.hpp"

namespace halvern::core::agent_text {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";  // U+FEFF

// Unicode white space and U+FEFF off both ends, until neither is left.
std::string_view trim_name(std::string_view text) {
    for (;;) {
        std::string_view before = text;
        text = i18n::trim_unicode(text);
        while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
        while (text.ends_with(kBom)) text.remove_suffix(kBom.size());
        if (text == before) return text;
    }
}

}  // namespace

std::expected<std::string, config::DeviceNameError> normalize_device_name(std::string_view text) {
    return config::validate_device_name(trim_name(text));
}

std::string ContractShapeError::display() const { return fmt::format("{} is not the contract's shape", field); }

std::string BeaconShapeError::display() const {
    return fmt::format("the start failure beacon's {} is not the contract's shape", field);
}

std::vector<std::string> ice_server_urls(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (std::string_view scheme : {std::string_view("stun:"), std::string_view("turn:")}) {
        for (std::string_view url : urls) {
            if (url.size() < 5 || !url.starts_with(scheme)) continue;
            std::string_view rest = url.substr(5);
            if (i18n::ascii_lower(rest).find("transport=tcp") != std::string::npos) continue;
            rest = rest.substr(0, rest.find_first_of(";?"));
            rest = i18n::trim_unicode(rest);
            if (rest.empty()) continue;
            std::string server(rest);
            auto bracket = rest.find(']');
            bool has_port = bracket != std::string_view::npos ? rest.find(':', bracket) != std::string_view::npos
                                                              : rest.find(':') != std::string_view::npos;
            if (!has_port) server += ":3478";
            if (std::find(out.begin(), out.end(), server) == out.end()) out.push_back(std::move(server));
        }
    }
    if (out.size() > 4) out.resize(4);
    return out;
}

}  // namespace halvern::core::agent_text

// The recognised lines of the verbose log and the names they are logged by.
#include "app/src/helper/fakerinput_setup/msi_log/log_watch.hpp"

namespace halvern::app::fakerinput_setup::msi_log {

std::string_view encoding_name(LogEncoding encoding) {
    switch (encoding) {
        case LogEncoding::Utf16Le: return "Utf16Le";
        case LogEncoding::Narrow: return "Narrow";
        case LogEncoding::Undecided: break;
    }
    return "Undecided";
}

std::string_view marker_name(MsiLogMarker marker) {
    switch (marker) {
        case MsiLogMarker::ElevationRequired: return "MSI_LUA: elevation required, prompting";
        case MsiLogMarker::PromptNotRequired: return "MSI_LUA: credential prompt not required";
        case MsiLogMarker::ConsentProvided: return "MSI_LUA: elevated credential consent provided";
        case MsiLogMarker::InstallInitialize: return "server: Doing action: InstallInitialize";
    }
    return "";
}

bool past_consent(MsiLogMarker marker) {
    return marker == MsiLogMarker::ConsentProvided || marker == MsiLogMarker::InstallInitialize;
}

std::optional<MsiLogMarker> match_log_line(std::string_view line) {
    constexpr std::string_view kLua = "MSI_LUA: ";
    if (auto at = line.find(kLua); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + kLua.size());
        constexpr std::string_view kConsent = "Elevated credential consent provided";  // 36 bytes
        constexpr std::string_view kElevation = "Elevation required";                  // 18 bytes
        constexpr std::string_view kNoPrompt = "Credential prompt not required";       // 30 bytes
        if (rest.size() >= kConsent.size() && rest.starts_with(kConsent)) return MsiLogMarker::ConsentProvided;
        if (rest.size() < kElevation.size()) return std::nullopt;
        if (rest.starts_with(kElevation)) return MsiLogMarker::ElevationRequired;
        if (rest.size() >= kNoPrompt.size() && rest.starts_with(kNoPrompt)) return MsiLogMarker::PromptNotRequired;
        return std::nullopt;
    }
    // Only the server side's lines: the client logs the same action before
    // the elevated part has started.
    constexpr std::string_view kServer = "MSI (s)";
    if (line.size() < kServer.size() || !line.starts_with(kServer)) return std::nullopt;
    constexpr std::string_view kDoing = "Doing action: ";
    auto at = line.find(kDoing);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view action = line.substr(at + kDoing.size());
    while (!action.empty()) {
        const char c = action.back();
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') break;
        action.remove_suffix(1);
    }
    if (action == "InstallInitialize") return MsiLogMarker::InstallInitialize;
    return std::nullopt;
}

}  // namespace halvern::app::fakerinput_setup::msi_log

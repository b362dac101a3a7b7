#include "core/state/config/autostart_offer.hpp"

#include "base/log/log.hpp"
#include "core/state/config/log_targets.hpp"

namespace halvern::core::config {

std::string_view autostart_offer_text(AutostartOffer offer) {
    switch (offer) {
        case AutostartOffer::NotYet: return "not_yet";
        case AutostartOffer::Pending: return "pending";
        case AutostartOffer::Answered: return "answered";
    }
    return "answered";
}

AutostartOffer autostart_offer_state(const Config& config) {
    if (!config.autostart_offer) return AutostartOffer::NotYet;
    if (*config.autostart_offer == "pending") return AutostartOffer::Pending;
    if (*config.autostart_offer != "answered") {
        HLOG_DEBUG(kConfigTarget, "config: an autostart_offer this build does not know; read as answered",
                   {"value", *config.autostart_offer});
    }
    return AutostartOffer::Answered;
}

bool offer_autostart_card(Config& config) {
    auto state = autostart_offer_state(config);
    if (state != AutostartOffer::NotYet) {
        HLOG_DEBUG(kConfigTarget, "autostart card: not offered again after the first pairing (offered before)",
                   {"offer", autostart_offer_text(state)}, {"autostart", config.autostart});
        return false;
    }
    if (config.autostart) {
        HLOG_DEBUG(kConfigTarget, "autostart card: not offered after the first pairing: autostart is already on");
        return false;
    }
    config.autostart_offer = "pending";
    HLOG_INFO(kConfigTarget, "autostart card: offered — the first pairing on this PC was made and autostart is off");
    return true;
}

bool answer_autostart_card(Config& config, std::string_view how) {
    auto state = autostart_offer_state(config);
    if (state == AutostartOffer::Answered) {
        HLOG_DEBUG(kConfigTarget, "autostart card: answered already; nothing to change", {"how", how});
        return false;
    }
    HLOG_INFO(kConfigTarget, "autostart card: answered; it is never shown again", {"how", how},
              {"was", autostart_offer_text(state)});
    config.autostart_offer = "answered";
    return true;
}

}  // namespace halvern::core::config

#include "tools/devbackend/pairing_codes.hpp"

#include <array>

#include <fmt/format.h>

namespace halvern::devbackend {

namespace {

constexpr std::uint32_t kCodes = 1'000'000;
// The largest multiple of the million that 32 bits hold: draws at or past
// it would make the low codes likelier.
constexpr std::uint64_t kFair = (std::uint64_t{1} << 32) / kCodes * kCodes;
constexpr std::size_t kAddressesKept = 4096;

}  // namespace

std::optional<std::string> PairingCodes::code_of(std::uint32_t bits) {
    if (bits >= kFair) return std::nullopt;
    return fmt::format("{:06}", bits % kCodes);
}

std::optional<PairingCodes::Issued> PairingCodes::issue(std::string_view device, std::int64_t now_ms) {
    // Codes of lapsed windows go first, so a code is never open twice.
    std::erase_if(open_, [&](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
    for (;;) {
        std::array<std::uint8_t, 4> bytes{};
        if (!random_.fill(bytes)) return std::nullopt;
        const std::uint32_t bits = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                   std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
        auto code = code_of(bits);
        if (!code || open_.contains(*code)) continue;
        const std::int64_t expires = now_ms + rules_.window_ms;
        open_.emplace(*code, Open{std::string(device), expires});
        return Issued{std::move(*code), expires};
    }
}

void PairingCodes::close(std::string_view device) {
    std::erase_if(open_, [&](const auto& entry) { return entry.second.device == device; });
}

bool PairingCodes::count_wrong(Tries& tries, std::size_t free, std::int64_t wait_ms, std::int64_t now_ms) {
    if (++tries.wrong < free) return false;
    tries.wrong = 0;
    tries.waits_until_ms = now_ms + wait_ms;
    return true;
}

std::variant<PairingCodes::Taken, PairingCodes::Refused> PairingCodes::take(std::string_view code, std::uint64_t page,
                                                                            std::string_view address,
                                                                            std::int64_t now_ms) {
    Tries& tries = tries_[page];
    if (now_ms < tries.waits_until_ms) return Refused{"too_many_tries", tries.waits_until_ms - now_ms, {}};
    auto from = address_tries_.find(address);
    if (from == address_tries_.end()) {
        // Addresses that wait for nothing are what a long run forgets.
        if (address_tries_.size() >= kAddressesKept) {
            std::erase_if(address_tries_, [&](const auto& entry) { return entry.second.waits_until_ms <= now_ms; });
        }
        from = address_tries_.emplace(std::string(address), Tries{}).first;
    }
    Tries& at_address = from->second;
    if (now_ms < at_address.waits_until_ms) return Refused{"too_many_tries", at_address.waits_until_ms - now_ms, {}};
    auto it = open_.find(code);
    if (it != open_.end() && now_ms < it->second.expires_at_ms) {
        std::string device = std::move(it->second.device);
        open_.erase(it);
        tries = {};
        return Taken{std::move(device)};
    }
    if (it != open_.end()) open_.erase(it);
    // Every open code could have been the one meant: each counts it, and
    // one past its tries pairs no more.
    Refused refused{"unknown_code", std::nullopt, {}};
    for (auto open = open_.begin(); open != open_.end();) {
        if (open->second.expires_at_ms > now_ms && ++open->second.wrong >= rules_.code_tries) {
            refused.voided.push_back(std::move(open->second.device));
            open = open_.erase(open);
        } else {
            ++open;
        }
    }
    const bool page_waits = count_wrong(tries, rules_.free_tries, rules_.wait_ms, now_ms);
    const bool address_waits = count_wrong(at_address, rules_.address_tries, rules_.address_wait_ms, now_ms);
    if (address_waits) {
        refused.reason = "too_many_tries";
        refused.retry_after_ms = rules_.address_wait_ms;
    } else if (page_waits) {
        refused.reason = "too_many_tries";
        refused.retry_after_ms = rules_.wait_ms;
    }
    return refused;
}

}  // namespace halvern::devbackend

#include "hw/fingerprint.hpp"

#include <fmt/core.h>
#include <openssl/sha.h>

#include <algorithm>
#include <mutex>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "hw/smbios.hpp"
#include "hw/vm_markers.hpp"

namespace halvern::hw {

namespace {

constexpr std::string_view kTarget = "halvern_hw";

struct NamedPart {
    std::string_view name;
    const PartReading* reading;
};

std::array<NamedPart, 3> named(const Parts& p) {
    return {{{"machine_guid", &p.machine_guid}, {"smbios_uuid", &p.smbios_uuid}, {"disk_serial", &p.disk_serial}}};
}

bool is_base64url(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string hash_input(const Parts& parts) {
    std::string in = "halvern-hw-v1";
    in += '\0';
    for (const auto& [name, reading] : named(parts)) {
        in += static_cast<char>(name.size());
        in += name;
        in += static_cast<char>(reading->has_value() ? 1 : 0);
        if (!reading->has_value()) continue;
        const auto& value = **reading;
        auto n = static_cast<std::uint32_t>(value.size());
        for (int shift = 24; shift >= 0; shift -= 8) in += static_cast<char>((n >> shift) & 0xFF);
        in += value;
    }
    return in;
}

std::string fingerprint_hash(std::string_view input) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    return base::base64url_encode(digest);
}

std::optional<HwIdentity> read_hw_fingerprint(platform::MachineFacts& facts, const base::Clock& clock) {
    const base::Instant started = clock.now();
    Parts parts;

    auto guid = facts.machine_guid();
    parts.machine_guid = guid ? judge_machine_guid(*guid) : PartReading(std::unexpected(guid.error()));

    std::optional<std::string_view> vm_by;
    auto table = facts.smbios_table();
    if (!table) {
        parts.smbios_uuid = std::unexpected(table.error());
    } else if (auto walk = walk_smbios(*table); !walk) {
        parts.smbios_uuid = std::unexpected(fmt::format("the SMBIOS table could not be read: {}", walk.error()));
    } else {
        parts.smbios_uuid = walk->uuid ? judge_system_uuid(*walk->uuid) : PartReading(std::unexpected(walk->uuid.error()));
        vm_by = match_vm_marker(walk->texts);
    }

    auto serial = facts.system_disk_serial();
    parts.disk_serial = serial ? judge_disk_serial(*serial) : PartReading(std::unexpected(serial.error()));

    std::uint8_t count = 0;
    for (const auto& [name, reading] : named(parts)) {
        if (reading->has_value()) {
            ++count;
        } else {
            HLOG_DEBUG(kTarget, fmt::format("hw: {} not read: {}", name, reading->error()), {"part", name});
        }
    }
    bool vm = vm_by.has_value();
    HLOG_DEBUG(kTarget, fmt::format("hw: parts={} vm={}", count, vm), {"vm_by", vm_by.value_or("-")},
               {"took_ms", base::to_ms(clock.now() - started)});
    if (count == 0) {
        HLOG_DEBUG(kTarget, "hw: no part of this PC could be read: every hello goes without hw");
        return std::nullopt;
    }
    HwIdentity id{fingerprint_hash(hash_input(parts)), vm, count};
    std::string_view failed;
    if (id.hash.size() != 43 || !std::all_of(id.hash.begin(), id.hash.end(), is_base64url)) {
        failed = "hw.hash";
    } else if (id.parts < 1 || id.parts > 3) {
        failed = "hw.parts";
    }
    if (!failed.empty()) {
        HLOG_WARN(kTarget,
                  fmt::format("hw: the fingerprint does not fit the contract ({}): every hello goes without it", failed),
                  {"parts", id.parts}, {"vm", id.vm});
        return std::nullopt;
    }
    return id;
}

std::optional<HwIdentity> FingerprintCell::get(platform::MachineFacts& facts, const base::Clock& clock) {
    std::call_once(once_, [&] { kept_ = read_hw_fingerprint(facts, clock); });
    return kept_;
}

std::optional<HwIdentity> hw_fingerprint() {
    // Never destroyed: the blocking job that reads it may outlive main.
    static FingerprintCell* cell = new FingerprintCell();
    return cell->get(platform::system_machine_facts(), base::system_clock());
}

}  // namespace halvern::hw

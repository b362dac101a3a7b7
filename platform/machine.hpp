#pragma once
// Facts that identify the machine: its GUID, the firmware's SMBIOS table and
// the serial number of the disk the system runs from. On Windows they come
// from the registry (MachineGuid), GetSystemFirmwareTable('RSMB') and the
// system disk's storage descriptor; here from /etc/machine-id,
// /sys/firmware/dmi/tables and sysfs. Each reading is the raw value or the
// reason it could not be had; judging the values is the caller's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvern::platform {

template <class T>
using Reading = std::expected<T, std::string>;

class MachineFacts {
public:
    virtual ~MachineFacts() = default;
    // The machine GUID text as stored.
    [[nodiscard]] virtual Reading<std::string> machine_guid() = 0;
    // The raw SMBIOS table in the layout Windows returns for 'RSMB': a
    // calling-method byte, the major and minor version, the DMI revision,
    // the table length (u32, little-endian), then that many bytes of
    // structures.
    [[nodiscard]] virtual Reading<std::vector<std::uint8_t>> smbios_table() = 0;
    // The system disk's serial number as the disk reports it.
    [[nodiscard]] virtual Reading<std::string> system_disk_serial() = 0;
};

// The machine's own facts, read under `root` ("/" for the real machine).
[[nodiscard]] MachineFacts& system_machine_facts();
[[nodiscard]] std::unique_ptr<MachineFacts> machine_facts_under(std::filesystem::path root);

// The 'RSMB' layout from the sysfs entry point (smbios_entry_point: an
// "_SM_" 2.x or "_SM3_" 3.x structure) and the table bytes (DMI).
[[nodiscard]] Reading<std::vector<std::uint8_t>> rsmb_from_entry_point(std::span<const std::uint8_t> entry_point,
                                                                       std::span<const std::uint8_t> table);

// Scripted answers for tests; counts how often each fact was asked.
class ScriptedMachineFacts final : public MachineFacts {
public:
    Reading<std::string> guid = std::unexpected(std::string("not scripted"));
    Reading<std::vector<std::uint8_t>> smbios = std::unexpected(std::string("not scripted"));
    Reading<std::string> serial = std::unexpected(std::string("not scripted"));
    int reads = 0;

    [[nodiscard]] Reading<std::string> machine_guid() override {
        ++reads;
        return guid;
    }
    [[nodiscard]] Reading<std::vector<std::uint8_t>> smbios_table() override { return smbios; }
    [[nodiscard]] Reading<std::string> system_disk_serial() override { return serial; }
};

}  // namespace halvern::platform

#pragma once
// The PC's HID interfaces as the FakerInput probe walks them: the present
// interfaces of the HID class one by one, each interface's device path in
// two reads (its size, then the path), its attributes, its collection's
// capabilities, an open for overlapped writing, the feature report query,
// the write event, and the handles closed. Each step answers as the system
// does, errors with their system codes. The driver has no counterpart on
// this machine (neither /dev/uhid nor /dev/uinput exists), so only the
// scripted enumerator is here; it scripts every step's failures.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/fakerinput_device.hpp"

namespace halvern::platform {

using HidHandle = std::uint64_t;
using FeatureReport = std::array<std::uint8_t, 65>;

namespace os_error {
inline constexpr std::uint32_t kNoMoreItems = 259;          // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t kInsufficientBuffer = 122;   // ERROR_INSUFFICIENT_BUFFER
inline constexpr std::uint32_t kAccessDenied = 5;           // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kFileNotFound = 2;           // ERROR_FILE_NOT_FOUND
}  // namespace os_error

struct HidAttributes {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

struct HidCaps {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::uint16_t output_report_length = 0;
};

// The first path read: the size the path needs, or the call's error (the
// insufficient-buffer error still carries the size).
struct PathSize {
    std::optional<OsError> error;
    std::uint32_t size = 0;
};

class HidDevices {
public:
    virtual ~HidDevices() = default;
    // The set of present interfaces of the HID class.
    [[nodiscard]] virtual std::optional<OsError> open_enumeration() = 0;
    // The interface at `index`: true when there is one, false at the end
    // (no more items), or the error.
    [[nodiscard]] virtual std::expected<bool, OsError> enum_interface(std::uint32_t index) = 0;
    [[nodiscard]] virtual PathSize path_size(std::uint32_t index) = 0;
    // The path read into a buffer of `buffer_bytes`.
    [[nodiscard]] virtual std::expected<std::u16string, OsError> read_path(std::uint32_t index,
                                                                          std::uint32_t buffer_bytes) = 0;
    [[nodiscard]] virtual std::optional<OsError> close_enumeration() = 0;
    // Opened with no access rights, for the attributes.
    [[nodiscard]] virtual std::expected<HidHandle, OsError> open_for_attributes(const std::u16string& path) = 0;
    [[nodiscard]] virtual std::expected<HidAttributes, OsError> attributes(HidHandle handle) = 0;
    // The collection's capabilities from its parsed descriptor: the
    // descriptor read's error, or the parse's negative status.
    [[nodiscard]] virtual std::expected<HidCaps, std::variant<OsError, std::int32_t>> capabilities(HidHandle handle) = 0;
    // Whether the parsed descriptor was freed.
    [[nodiscard]] virtual bool descriptor_freed() = 0;
    // Opened for reading and writing, overlapped.
    [[nodiscard]] virtual std::expected<HidHandle, OsError> open_for_writing(const std::u16string& path) = 0;
    [[nodiscard]] virtual std::expected<FeatureReport, OsError> get_feature(HidHandle handle,
                                                                            const FeatureReport& request) = 0;
    // A manual-reset, unsignalled, unnamed event.
    [[nodiscard]] virtual std::expected<HidHandle, OsError> create_write_event() = 0;
    [[nodiscard]] virtual std::optional<OsError> close_handle(HidHandle handle) = 0;
    // The report writer over a ready probe's control handle and write event.
    [[nodiscard]] virtual std::unique_ptr<FakerInputDevice> report_writer(HidHandle control, HidHandle event) = 0;
};

// A scripted interface of the simulated enumeration.
struct SimHidInterface {
    std::u16string path;  // empty: the path read fails
    std::optional<OsError> path_size_error;
    std::optional<std::uint32_t> path_size;  // none: the path's own size
    std::optional<OsError> open_error;       // for the attributes
    std::optional<OsError> attributes_error;
    HidAttributes attributes{0xFE0F, 0x00FF};
    std::optional<OsError> descriptor_error;
    std::optional<std::int32_t> caps_status;  // negative: the parse fails
    HidCaps caps{0xFF00, 1, 65};
    bool descriptor_free_fails = false;
    std::optional<OsError> write_open_error;
    std::optional<OsError> feature_error;
    std::uint32_t api_version = 1;
};

class SimHidDevices final : public HidDevices {
public:
    std::vector<SimHidInterface> interfaces;
    std::optional<OsError> enumeration_error;
    // An enumeration step that fails at this index.
    std::optional<std::pair<std::uint32_t, OsError>> enum_error_at;
    std::optional<OsError> close_enumeration_error;
    std::optional<OsError> event_error;
    std::optional<OsError> close_error;
    // Handles open now, and everything opened.
    std::set<HidHandle> open;
    std::uint32_t opened = 0;
    bool enumeration_open = false;
    // The writers handed out (the last one's reports, for tests).
    SimFakerInputDevice* last_writer = nullptr;

    std::optional<OsError> open_enumeration() override;
    std::expected<bool, OsError> enum_interface(std::uint32_t index) override;
    PathSize path_size(std::uint32_t index) override;
    std::expected<std::u16string, OsError> read_path(std::uint32_t index, std::uint32_t buffer_bytes) override;
    std::optional<OsError> close_enumeration() override;
    std::expected<HidHandle, OsError> open_for_attributes(const std::u16string& path) override;
    std::expected<HidAttributes, OsError> attributes(HidHandle handle) override;
    std::expected<HidCaps, std::variant<OsError, std::int32_t>> capabilities(HidHandle handle) override;
    bool descriptor_freed() override { return !last_free_fails_; }
    std::expected<HidHandle, OsError> open_for_writing(const std::u16string& path) override;
    std::expected<FeatureReport, OsError> get_feature(HidHandle handle, const FeatureReport& request) override;
    std::expected<HidHandle, OsError> create_write_event() override;
    std::optional<OsError> close_handle(HidHandle handle) override;
    std::unique_ptr<FakerInputDevice> report_writer(HidHandle control, HidHandle event) override;

private:
    HidHandle make(std::size_t interface);
    std::map<HidHandle, std::size_t> owner_;  // handle to interface index
    HidHandle next_ = 0x10;
    bool last_free_fails_ = false;
};

}  // namespace halvern::platform

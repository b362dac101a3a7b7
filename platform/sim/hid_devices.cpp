#include "platform/hid_devices.hpp"

namespace halvern::platform {

std::optional<OsError> SimHidDevices::open_enumeration() {
    if (enumeration_error) return enumeration_error;
    enumeration_open = true;
    return std::nullopt;
}

std::expected<bool, OsError> SimHidDevices::enum_interface(std::uint32_t index) {
    if (enum_error_at && enum_error_at->first == index) return std::unexpected(enum_error_at->second);
    return index < interfaces.size();
}

PathSize SimHidDevices::path_size(std::uint32_t index) {
    const SimHidInterface& i = interfaces.at(index);
    if (i.path_size_error) return {i.path_size_error, 0};
    const auto size = i.path_size.value_or(static_cast<std::uint32_t>(8 + (i.path.size() + 1) * 2));
    return {OsError{os_error::kInsufficientBuffer, "The data area passed to a system call is too small."}, size};
}

std::expected<std::u16string, OsError> SimHidDevices::read_path(std::uint32_t index, std::uint32_t) {
    const SimHidInterface& i = interfaces.at(index);
    if (i.path.empty()) return std::unexpected(OsError{os_error::kInsufficientBuffer, "The data area passed to a system call is too small."});
    return i.path;
}

std::optional<OsError> SimHidDevices::close_enumeration() {
    enumeration_open = false;
    return close_enumeration_error;
}

HidHandle SimHidDevices::make(std::size_t interface) {
    const HidHandle h = next_++;
    open.insert(h);
    owner_[h] = interface;
    ++opened;
    return h;
}

namespace {
std::optional<std::size_t> find_path(const std::vector<SimHidInterface>& list, const std::u16string& path) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].path == path) return i;
    }
    return std::nullopt;
}
}  // namespace

std::expected<HidHandle, OsError> SimHidDevices::open_for_attributes(const std::u16string& path) {
    const auto i = find_path(interfaces, path);
    if (!i) return std::unexpected(OsError{os_error::kFileNotFound, "The system cannot find the file specified."});
    if (interfaces[*i].open_error) return std::unexpected(*interfaces[*i].open_error);
    return make(*i);
}

std::expected<HidAttributes, OsError> SimHidDevices::attributes(HidHandle handle) {
    const SimHidInterface& i = interfaces.at(owner_.at(handle));
    if (i.attributes_error) return std::unexpected(*i.attributes_error);
    return i.attributes;
}

std::expected<HidCaps, std::variant<OsError, std::int32_t>> SimHidDevices::capabilities(HidHandle handle) {
    const SimHidInterface& i = interfaces.at(owner_.at(handle));
    last_free_fails_ = false;
    if (i.descriptor_error) return std::unexpected(*i.descriptor_error);
    last_free_fails_ = i.descriptor_free_fails;
    if (i.caps_status && *i.caps_status < 0) return std::unexpected(*i.caps_status);
    return i.caps;
}

std::expected<HidHandle, OsError> SimHidDevices::open_for_writing(const std::u16string& path) {
    const auto i = find_path(interfaces, path);
    if (!i) return std::unexpected(OsError{os_error::kFileNotFound, "The system cannot find the file specified."});
    if (interfaces[*i].write_open_error) return std::unexpected(*interfaces[*i].write_open_error);
    return make(*i);
}

std::expected<FeatureReport, OsError> SimHidDevices::get_feature(HidHandle handle, const FeatureReport& request) {
    const SimHidInterface& i = interfaces.at(owner_.at(handle));
    if (i.feature_error) return std::unexpected(*i.feature_error);
    FeatureReport answer = request;
    for (int b = 0; b < 4; ++b) answer[4 + b] = static_cast<std::uint8_t>(i.api_version >> (8 * b));
    return answer;
}

std::expected<HidHandle, OsError> SimHidDevices::create_write_event() {
    if (event_error) return std::unexpected(*event_error);
    const HidHandle h = next_++;
    open.insert(h);
    ++opened;
    return h;
}

std::optional<OsError> SimHidDevices::close_handle(HidHandle handle) {
    open.erase(handle);
    return close_error;
}

std::unique_ptr<FakerInputDevice> SimHidDevices::report_writer(HidHandle, HidHandle) {
    auto writer = std::make_unique<SimFakerInputDevice>();
    last_writer = writer.get();
    return writer;
}

}  // namespace halvern::platform

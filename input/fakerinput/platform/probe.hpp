#pragma once
// The FakerInput probe: finds the driver's device among the PC's HID
// interfaces, picks its control collection (which takes the input reports)
// and its API collection (which answers the version query), checks both,
// asks the API version and opens the control collection for overlapped
// writing. It sends no input. A blocking walk of system calls: run it on a
// thread that may block, never under the backend's device-slot lock.

#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "platform/hid_devices.hpp"

namespace halvern::input {

enum class CollectionKind : std::uint8_t { foreign, other, control, api, incompatible };

[[nodiscard]] std::string_view collection_kind_text(CollectionKind kind);
// The kind by the collection's usage page, usage and output report length.
[[nodiscard]] CollectionKind collection_kind(std::uint16_t usage_page, std::uint16_t usage, std::uint16_t output_len);

struct HidCollection {
    std::u16string path;
    std::uint16_t usage_page = 0, usage = 0, output_len = 0;
    CollectionKind kind = CollectionKind::other;
};

// A ready probe's handles; the caller owns and closes both.
struct FakerInputDevice {
    platform::HidHandle control = 0;
    platform::HidHandle write_event = 0;
};

struct ProbeAbsent {};
using FakerInputProbe = std::variant<FakerInputDevice, ProbeAbsent, base::Error>;

// The summary of the last probe logged in full, one for the process, so
// that an unchanged situation logs one trace line a probe.
class ProbeSummaryBook {
public:
    // True when `summary` differs from the last one (and is now the last).
    bool changed(const std::string& summary);

private:
    std::mutex mutex_;
    std::string last_;
};
[[nodiscard]] ProbeSummaryBook& process_probe_summaries();

[[nodiscard]] FakerInputProbe find_fakerinput_device(platform::HidDevices& hid,
                                                     ProbeSummaryBook& book = process_probe_summaries());

// Closes a handle of the probe's layer; a failure is only logged.
void close_win_handle(platform::HidDevices& hid, platform::HidHandle handle);

// A Windows error as the probe reports it: the text over its HRESULT.
[[nodiscard]] base::Error windows_error(const platform::OsError& error);

}  // namespace halvern::input

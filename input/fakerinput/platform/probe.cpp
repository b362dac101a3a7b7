#include "input/fakerinput/platform/probe.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "input/fakerinput/log_target.hpp"

namespace halvern::input {
namespace {

using fakerinput::kPlatform;
constexpr std::uint16_t kVendor = 0xFE0F, kProduct = 0x00FF, kVendorPage = 0xFF00;
constexpr std::uint16_t kControlUsage = 1, kApiUsage = 2, kReportLength = 65;
constexpr std::uint8_t kApiFeature = 0x42;
constexpr std::uint32_t kApiVersion = 1;
// The fixed part of the path detail record on 64-bit Windows.
constexpr std::uint32_t kDetailHeader = 8;

std::string path_text(const std::u16string& path) {
    std::string out;
    for (char16_t c : path) {
        if (c == 0) break;
        const auto u = static_cast<std::uint32_t>(c);
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

std::string usage_text(std::uint16_t page, std::uint16_t usage) { return fmt::format("{:04x}:{:04x}", page, usage); }

struct Counters {
    std::uint32_t interfaces = 0, unopened = 0, unreadable = 0, pathless = 0, ours = 0;
};

void close_enumeration(platform::HidDevices& hid) {
    if (auto e = hid.close_enumeration()) {
        HLOG_WARN(kPlatform, "closing FakerInput device enumeration failed", {"error", windows_error(*e).display()});
    }
}

}  // namespace

base::Error windows_error(const platform::OsError& error) {
    return base::Error(fmt::format("{} (0x{:08X})", error.text, 0x80070000U | (error.code & 0xFFFFU)));
}

std::string_view collection_kind_text(CollectionKind kind) {
    switch (kind) {
        case CollectionKind::foreign: return "foreign";
        case CollectionKind::other: return "other";
        case CollectionKind::control: return "control";
        case CollectionKind::api: return "api";
        case CollectionKind::incompatible: return "incompatible";
    }
    return "other";
}

CollectionKind collection_kind(std::uint16_t usage_page, std::uint16_t usage, std::uint16_t output_len) {
    if (usage_page != kVendorPage || (usage != kControlUsage && usage != kApiUsage)) return CollectionKind::other;
    if (output_len != kReportLength) return CollectionKind::incompatible;
    return usage == kControlUsage ? CollectionKind::control : CollectionKind::api;
}

bool ProbeSummaryBook::changed(const std::string& summary) {
    std::lock_guard lock(mutex_);
    if (summary == last_) return false;
    last_ = summary;
    return true;
}

ProbeSummaryBook& process_probe_summaries() {
    static ProbeSummaryBook book;
    return book;
}

void close_win_handle(platform::HidDevices& hid, platform::HidHandle handle) {
    if (auto e = hid.close_handle(handle)) {
        HLOG_WARN(kPlatform, "closing FakerInput Windows handle failed", {"error", windows_error(*e).display()});
    }
}

FakerInputProbe find_fakerinput_device(platform::HidDevices& hid, ProbeSummaryBook& book) {
    if (auto e = hid.open_enumeration()) return windows_error(*e);
    Counters n;
    std::vector<HidCollection> collections;
    std::optional<base::Error> last_error;
    for (std::uint32_t index = 0;; ++index) {
        auto more = hid.enum_interface(index);
        if (!more) {
            close_enumeration(hid);
            return windows_error(more.error()).context("enumerating HID interfaces");
        }
        if (!*more) break;
        ++n.interfaces;
        // The path, in two reads.
        std::optional<base::Error> path_error;
        std::u16string path;
        const platform::PathSize size = hid.path_size(index);
        if (size.error && size.error->code != platform::os_error::kInsufficientBuffer) {
            path_error = windows_error(*size.error).context("querying HID interface path size");
        } else if (size.size < kDetailHeader) {
            path_error = base::Error(fmt::format("invalid HID interface path size {}", size.size));
        } else {
            const std::uint32_t buffer = (size.size + 7) / 8 * 8;
            auto read = hid.read_path(index, buffer);
            if (!read) {
                path_error = windows_error(read.error()).context("reading HID interface path");
            } else {
                path = std::move(*read);
            }
        }
        if (path_error) {
            HLOG_WARN(kPlatform, "reading an HID interface path failed; skipped", {"error", path_error->display()},
                      {"index", index});
            ++n.pathless;
            last_error = std::move(path_error);
            continue;
        }
        const std::string shown_path = path_text(path);
        auto handle = hid.open_for_attributes(path);
        if (!handle) {
            HLOG_TRACE(kPlatform, "HID interface not opened for its attributes; skipped",
                       {"error", windows_error(handle.error()).display()}, {"path", shown_path});
            ++n.unopened;
            continue;
        }
        auto attributes = hid.attributes(*handle);
        if (!attributes) {
            const base::Error e(fmt::format("reading HID attributes: {}", windows_error(attributes.error()).display()));
            HLOG_TRACE(kPlatform, "HID interface attributes unreadable; skipped", {"error", e.display()},
                       {"path", shown_path});
            ++n.unreadable;
            close_win_handle(hid, *handle);
            continue;
        }
        if (attributes->vendor_id != kVendor || attributes->product_id != kProduct) {
            HLOG_TRACE(kPlatform, "HID interface of another device", {"vid", fmt::format("{:04x}", attributes->vendor_id)},
                       {"pid", fmt::format("{:04x}", attributes->product_id)});
            close_win_handle(hid, *handle);
            continue;
        }
        ++n.ours;
        auto caps = hid.capabilities(*handle);
        if (caps && !hid.descriptor_freed()) HLOG_WARN(kPlatform, "freeing FakerInput parsed HID descriptor failed");
        if (!caps) {
            if (std::holds_alternative<std::int32_t>(caps.error())) {
                if (!hid.descriptor_freed()) HLOG_WARN(kPlatform, "freeing FakerInput parsed HID descriptor failed");
            }
            const base::Error e = std::visit(
                base::Overload{
                    [](const platform::OsError& os) {
                        return base::Error(fmt::format("reading FakerInput HID descriptor: {}", windows_error(os).display()));
                    },
                    [](std::int32_t status) {
                        return base::Error(fmt::format("parsing FakerInput HID capabilities: NTSTATUS({})", status));
                    },
                },
                caps.error());
            HLOG_WARN(kPlatform, "reading a FakerInput collection's descriptor failed", {"error", e.display()},
                      {"path", shown_path});
            last_error = e;
            close_win_handle(hid, *handle);
            continue;
        }
        HidCollection c{path, caps->usage_page, caps->usage, caps->output_report_length,
                        collection_kind(caps->usage_page, caps->usage, caps->output_report_length)};
        HLOG_TRACE(kPlatform, "FakerInput HID collection", {"collection", collection_kind_text(c.kind)},
                   {"usage", usage_text(c.usage_page, c.usage)}, {"output_len", c.output_len}, {"path", shown_path});
        collections.push_back(std::move(c));
        close_win_handle(hid, *handle);
    }
    close_enumeration(hid);

    std::optional<platform::HidHandle> control, api;
    for (const HidCollection& c : collections) {
        if (c.kind == CollectionKind::foreign || c.kind == CollectionKind::other) continue;
        if (c.kind == CollectionKind::incompatible) {
            const base::Error e(fmt::format("unexpected FakerInput output report length {} (collection {:04x}:{:04x})",
                                            c.output_len, c.usage_page, c.usage));
            HLOG_WARN(kPlatform, "inspecting FakerInput HID collection failed", {"error", e.display()});
            last_error = e;
            continue;
        }
        auto& slot = c.kind == CollectionKind::control ? control : api;
        if (slot) {
            HLOG_DEBUG(kPlatform, "a second FakerInput vendor collection of this kind; the first one found is used",
                       {"collection", collection_kind_text(c.kind)}, {"path", path_text(c.path)});
            continue;
        }
        auto opened = hid.open_for_writing(c.path);
        if (!opened) {
            const base::Error e = windows_error(opened.error());
            HLOG_WARN(kPlatform, "opening FakerInput vendor collection for writing failed", {"error", e.display()},
                      {"collection", collection_kind_text(c.kind)}, {"path", path_text(c.path)});
            last_error = e;
            continue;
        }
        slot = *opened;
    }

    FakerInputProbe result = ProbeAbsent{};
    std::string_view outcome = "absent";
    if (control && api) {
        platform::FeatureReport request{};
        request[0] = kApiFeature;
        auto answer = hid.get_feature(*api, request);
        std::optional<base::Error> error;
        if (!answer) {
            error = base::Error(fmt::format("FakerInput API feature query failed: {}", windows_error(answer.error()).display()));
        } else {
            const std::uint32_t version = std::uint32_t{(*answer)[4]} | std::uint32_t{(*answer)[5]} << 8 |
                                          std::uint32_t{(*answer)[6]} << 16 | std::uint32_t{(*answer)[7]} << 24;
            if (version != kApiVersion) {
                error = base::Error(fmt::format("unsupported FakerInput API version {}", version));
            } else {
                HLOG_TRACE(kPlatform, "FakerInput control collection ready (no input sent)", {"api_version", version});
                auto event = hid.create_write_event();
                if (!event) {
                    error = windows_error(event.error());
                } else {
                    result = FakerInputDevice{*control, *event};
                    outcome = "ready";
                }
            }
        }
        if (error) {
            close_win_handle(hid, *control);
            result = std::move(*error);
            outcome = "error";
        }
        close_win_handle(hid, *api);
    } else if (control || api) {
        close_win_handle(hid, control ? *control : *api);
        result = base::Error("FakerInput installation is incomplete: missing control or API collection");
        outcome = "error";
    } else if (last_error) {
        result = std::move(*last_error);
        outcome = "error";
    }

    std::string list;
    for (const HidCollection& c : collections) {
        if (!list.empty()) list += ',';
        list += usage_text(c.usage_page, c.usage) + "/" + std::string(collection_kind_text(c.kind));
    }
    if (list.empty()) list = "-";
    const std::string summary =
        fmt::format("interfaces={} unopened={} unreadable={} pathless={} ours={} collections={} control={} api={} "
                    "outcome={}",
                    n.interfaces, n.unopened, n.unreadable, n.pathless, n.ours, list, control.has_value(),
                    api.has_value(), outcome);
    if (book.changed(summary)) {
        HLOG_DEBUG(kPlatform, "FakerInput probe (no input sent)", {"interfaces", n.interfaces}, {"unopened", n.unopened},
                   {"unreadable", n.unreadable}, {"pathless", n.pathless}, {"ours", n.ours}, {"collections", list},
                   {"control", control.has_value()}, {"api", api.has_value()}, {"outcome", outcome});
    } else {
        HLOG_TRACE(kPlatform, "FakerInput probe: as the last one", {"summary", summary});
    }
    return result;
}

}  // namespace halvern::input

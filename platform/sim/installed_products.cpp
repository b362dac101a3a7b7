#include "platform/installed_products.hpp"

#include "base/json/decode.hpp"
#include "base/json/writer.hpp"
#include "platform/durable.hpp"
#include "platform/untrusted_file.hpp"

namespace halvern::platform {

const base::json::Fields<InstalledProduct>& json_fields(const InstalledProduct*) {
    static const auto* fields = new base::json::Fields<InstalledProduct>(
        "struct InstalledProduct", {base::json::req<&InstalledProduct::code>("code"),
                                    base::json::opt<&InstalledProduct::state>("state"),
                                    base::json::opt<&InstalledProduct::version>("version"),
                                    base::json::opt<&InstalledProduct::version_error>("version_error")});
    return *fields;
}

const base::json::Fields<SimDevice>& json_fields(const SimDevice*) {
    static const auto* fields = new base::json::Fields<SimDevice>(
        "struct SimDevice",
        {base::json::opt<&SimDevice::present>("present"), base::json::opt<&SimDevice::after_probes>("after_probes")});
    return *fields;
}

const base::json::Fields<InstalledProducts>& json_fields(const InstalledProducts*) {
    static const auto* fields = new base::json::Fields<InstalledProducts>(
        "struct InstalledProducts", {base::json::opt<&InstalledProducts::products>("products"),
                                     base::json::opt<&InstalledProducts::related>("related"),
                                     base::json::opt<&InstalledProducts::related_error_at>("related_error_at"),
                                     base::json::opt<&InstalledProducts::related_error>("related_error"),
                                     base::json::opt<&InstalledProducts::device>("device")});
    return *fields;
}

std::expected<InstalledProducts, std::string> read_installed_products(const std::filesystem::path& file) {
    auto text = read_untrusted_file(file, kProductsFileLimit);
    if (!text) return std::unexpected(file.string() + ": " + text.error());
    if (!*text) return InstalledProducts{};
    auto parsed = base::json::from_str<InstalledProducts>(**text);
    if (!parsed) return std::unexpected(file.string() + ": " + parsed.error().display());
    return *parsed;
}

std::expected<void, std::string> write_installed_products(const std::filesystem::path& file,
                                                          const InstalledProducts& state) {
    base::json::Writer w(base::json::Style::Pretty);
    w.begin_object().key("products").begin_array();
    for (const auto& p : state.products) {
        w.begin_object().member("code", p.code).member("state", p.state);
        if (p.version) w.member("version", *p.version);
        if (p.version_error) w.member("version_error", *p.version_error);
        w.end_object();
    }
    w.end_array().key("related").begin_array();
    for (const auto& r : state.related) w.string(r);
    w.end_array();
    if (state.related_error_at) w.member("related_error_at", *state.related_error_at);
    if (state.related_error) w.member("related_error", *state.related_error);
    w.key("device").begin_object().member("present", state.device.present).member("after_probes", state.device.after_probes).end_object();
    w.end_object();
    const std::string text = w.take() + "\n";
    if (auto written = replace_record(real_files(), file, text); !written) {
        return std::unexpected(written.error().display());
    }
    return {};
}

}  // namespace halvern::platform

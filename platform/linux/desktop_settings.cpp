#include "platform/desktop_settings.hpp"

#include <gio/gio.h>

namespace halvern::platform {

namespace {

constexpr const char* kInterface = "org.gnome.desktop.interface";

// The interface's settings when the schema holds `key`, else null (GSettings
// ends the process on a schema or key it does not know).
GSettings* interface_settings_with(const char* key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kInterface, TRUE) : nullptr;
    if (!schema) return nullptr;
    bool has = g_settings_schema_has_key(schema, key);
    g_settings_schema_unref(schema);
    return has ? g_settings_new(kInterface) : nullptr;
}

}  // namespace

base::Result<std::optional<std::uint32_t>> read_text_scale_percent() {
    GSettings* settings = interface_settings_with("text-scaling-factor");
    if (!settings) return std::optional<std::uint32_t>();
    double factor = g_settings_get_double(settings, "text-scaling-factor");
    g_object_unref(settings);
    if (!(factor > 0)) return base::fail("text-scaling-factor is not a positive number");
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(factor * 100.0 + 0.5));
}

std::optional<std::string> read_color_scheme() {
    GSettings* settings = interface_settings_with("color-scheme");
    if (!settings) return std::nullopt;
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    g_object_unref(settings);
    std::optional<std::string> out;
    if (scheme) out = scheme;
    g_free(scheme);
    return out;
}

}  // namespace halvern::platform

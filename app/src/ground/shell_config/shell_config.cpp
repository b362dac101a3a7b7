#include "app/src/ground/shell_config/shell_config.hpp"

#include "app/src/ground/shell_config/window_icon.hpp"

#include <brotli/decode.h>

#include <array>

#include <fmt/format.h>

namespace halvern::app::shell_config {

namespace {

constexpr std::array<WindowSpec, 2> kWindows{{
    {.label = "main", .width = 400, .height = 600, .min_width = 340, .min_height = 480},
    {.label = "pair-request",
     .width = 380,
     .height = 196,
     .min_width = std::nullopt,
     .min_height = std::nullopt,
     .visible = false,
     .focused = false,
     .resizable = false,
     .maximizable = false,
     .minimizable = false,
     .decorations = false,
     .always_on_top = true},
}};

// The shell's window module and its events: all the page needs of the shell.
constexpr std::array<std::string_view, 7> kAllowedShellCalls{
    "plugin:window|label", "plugin:window|start_dragging", "plugin:window|show", "plugin:window|hide",
    "plugin:window|set_focus", "plugin:event|listen", "plugin:event|unlisten",
};

std::string_view mime_of(std::string_view path) {
    auto ends = [&](std::string_view s) { return path.ends_with(s); };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path) {
    for (const auto& asset : table) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

}  // namespace

std::span<const WindowSpec> window_specs() { return kWindows; }

base::Result<Served> serve(std::string_view request_path, std::span<const EmbeddedAsset> table) {
    std::string path(request_path);
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    const EmbeddedAsset* asset = path.empty() ? nullptr : find(table, path);
    if (!asset && !path.empty()) asset = find(table, path + ".html");
    if (!asset) asset = find(table, path.empty() ? std::string("index.html") : path + "/index.html");
    if (!asset) asset = find(table, "index.html");
    if (!asset) return base::fail("the page's assets hold no index.html");

    std::string body(asset->whole_size, '\0');
    std::size_t size = body.size();
    if (BrotliDecoderDecompress(asset->size, asset->data, &size, reinterpret_cast<std::uint8_t*>(body.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset->whole_size) {
        return base::fail(fmt::format("page asset {} does not decode", asset->path));
    }
    return Served{std::string(asset->path), std::string(mime_of(asset->path)), std::move(body)};
}

std::vector<std::string> allowed_shell_calls() { return {kAllowedShellCalls.begin(), kAllowedShellCalls.end()}; }

platform::shell::Context build_generated_context() {
    platform::shell::Context context;
    context.app_id = std::string(kIdentifier);
    for (const auto& spec : kWindows) {
        platform::shell::WindowConfig window;
        window.label = std::string(spec.label);
        window.title = std::string(kProductName);
        window.url = std::string(kPageUrl);
        window.width = spec.width;
        window.height = spec.height;
        window.min_width = spec.min_width.value_or(0);
        window.min_height = spec.min_height.value_or(0);
        window.visible = spec.visible;
        window.focused = spec.focused;
        window.resizable = spec.resizable;
        window.decorations = spec.decorations;
        window.always_on_top = spec.always_on_top;
        window.skip_minimize = !spec.minimizable;
        context.windows.push_back(std::move(window));
    }
    context.scheme = std::string(kScheme);
    context.content_policy = std::string(kContentPolicy);
    context.shell_calls = allowed_shell_calls();
    context.background = {kBackground.r, kBackground.g, kBackground.b, kBackground.a};
    context.default_icon = load_default_window_icon();
    context.serve = [](std::string_view path) -> base::Result<platform::shell::ServedAsset> {
        auto served = serve(path);
        if (!served) return base::fail(served.error());
        return platform::shell::ServedAsset{std::move(served->mime), std::move(served->body)};
    };
    return context;
}

}  // namespace halvern::app::shell_config

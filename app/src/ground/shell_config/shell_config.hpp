#pragma once
// The shell's configuration, fixed at build time: the program's identity,
// its two windows, the page's content policy, what the page may ask of the
// shell's own modules, and the page's assets served from the program.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/ground/shell_config/assets.hpp"
#include "base/error.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::shell_config {

inline constexpr std::string_view kIdentifier = "com.halvern.agent";
inline constexpr std::string_view kProductName = "Halvern";

// Sent as a header with every page and carried by the document itself.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";

// The scheme the page is served on (registered secure and CORS-enabled).
inline constexpr std::string_view kScheme = "halvern";
inline constexpr std::string_view kPageUrl = "halvern://app/index.html";

// #121214, fully opaque: the windows before the page paints.
struct Rgba {
    unsigned char r, g, b, a;
};
inline constexpr Rgba kBackground{0x12, 0x12, 0x14, 0xff};

struct WindowSpec {
    std::string_view label;
    std::string_view page = "index.html";
    int width = 0;
    int height = 0;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool visible = true;
    bool focused = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool decorations = true;
    bool always_on_top = false;
};

// `main` then `pair-request`.
[[nodiscard]] std::span<const WindowSpec> window_specs();

// A served asset: its bytes whole, its type, and the policy header.
struct Served {
    std::string path;
    std::string mime;
    std::string body;
};

// The asset for a request path: the path itself, then with ".html", then
// "/index.html", else the document. Fails only when the table is damaged.
[[nodiscard]] base::Result<Served> serve(std::string_view request_path,
                                         std::span<const EmbeddedAsset> table = embedded_assets());

// What both windows may call of the shell's own modules: the window's label,
// dragging, showing, hiding, focus, and listening to events. Everything else
// (notifications, closing, resizing) is refused "not allowed by ACL".
[[nodiscard]] std::vector<std::string> allowed_shell_calls();

// The shell's context: identity, both windows, the page.
[[nodiscard]] platform::shell::Context build_generated_context();

}  // namespace halvern::app::shell_config

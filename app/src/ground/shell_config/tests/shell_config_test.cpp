#include "app/src/ground/shell_config/shell_config.hpp"
#include "app/src/ground/shell_config/window_icon.hpp"
#include "base/log/capture_sink.hpp"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace halvern::app::shell_config {
namespace {

// A small table of our own, compressed as the build compresses the page.
struct Table {
    std::vector<std::vector<unsigned char>> data;
    std::vector<EmbeddedAsset> assets;
    void add(std::string_view path, std::string_view body) {
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(body.size()) + 16);
        std::size_t size = out.size();
        EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                          reinterpret_cast<const std::uint8_t*>(body.data()), &size, out.data()));
        out.resize(size);
        data.push_back(std::move(out));
        paths.emplace_back(path);
        whole.push_back(body.size());
    }
    std::span<const EmbeddedAsset> span() {
        assets.clear();
        for (std::size_t i = 0; i < data.size(); ++i) {
            assets.push_back({paths[i], data[i].data(), data[i].size(), whole[i]});
        }
        return assets;
    }
    std::vector<std::string> paths;
    std::vector<std::size_t> whole;
};

Table sample() {
    Table t;
    for (auto [path, body] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"index.html", "<!doctype html><div id=root></div>"},
             {"assets/index-abc.js", "console.log(1)"},
             {"assets/index-abc.css", "body{}"},
             {"about.html", "about"},
             {"docs/index.html", "docs"}}) {
        t.add(path, body);
    }
    return t;
}

TEST(ShellConfig, ServesByPathWithTheFallbacks) {
    auto table = sample();
    struct Case {
        std::string_view request, path, mime;
    } cases[] = {
        {"/", "index.html", "text/html"},
        {"/index.html", "index.html", "text/html"},
        {"/assets/index-abc.js", "assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.css?v=1", "assets/index-abc.css", "text/css"},
        {"/about", "about.html", "text/html"},
        {"/docs/", "docs/index.html", "text/html"},
        {"/nowhere/at/all", "index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto served = serve(c.request, table.span());
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.path) << c.request;
        EXPECT_EQ(served->mime, c.mime) << c.request;
    }
    EXPECT_EQ(serve("/assets/index-abc.js", table.span())->body, "console.log(1)");
}

TEST(ShellConfig, ADamagedTableIsAnErrorNotAPage) {
    auto table = sample();
    auto span = table.span();
    std::vector<EmbeddedAsset> broken(span.begin(), span.end());
    static const unsigned char junk[] = {1, 2, 3, 4};
    broken[0].data = junk;
    broken[0].size = sizeof junk;
    EXPECT_FALSE(serve("/", broken));
    EXPECT_FALSE(serve("/", std::span<const EmbeddedAsset>{}));
}

TEST(ShellConfig, TheBuiltPageIsEmbeddedAndCarriesThePolicy) {
    auto page = serve("/index.html");
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_NE(page->body.find(std::string(kContentPolicy)), std::string::npos);
    EXPECT_NE(page->body.find("<title>Halvern</title>"), std::string::npos);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "no inline script";
    // Every asset the document names is in the table, under its hashed name.
    for (const auto& asset : embedded_assets()) {
        if (asset.path == "index.html" || !asset.path.starts_with("assets/index-")) continue;
        EXPECT_NE(page->body.find("./" + std::string(asset.path)), std::string::npos) << asset.path;
    }
}

TEST(ShellConfig, TheTwoWindows) {
    auto context = build_generated_context();
    EXPECT_EQ(context.app_id, "com.halvern.agent");
    ASSERT_EQ(context.windows.size(), 2u);
    const auto& main = context.windows[0];
    const auto& request = context.windows[1];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(std::make_tuple(main.width, main.height, main.min_width, main.min_height),
              std::make_tuple(400, 600, 340, 480));
    EXPECT_TRUE(main.visible && main.focused && main.resizable && main.decorations && !main.always_on_top);
    EXPECT_EQ(request.label, "pair-request");
    EXPECT_EQ(std::make_tuple(request.width, request.height), std::make_tuple(380, 196));
    EXPECT_FALSE(request.visible || request.focused || request.resizable || request.decorations);
    EXPECT_TRUE(request.always_on_top && request.skip_minimize);
    for (const auto& w : context.windows) {
        EXPECT_EQ(w.title, "Halvern");
        EXPECT_EQ(w.url, "halvern://app/index.html");
    }
    EXPECT_EQ(context.background, (std::array<unsigned char, 4>{0x12, 0x12, 0x14, 0xff}));
    EXPECT_EQ(context.scheme, "halvern");
    ASSERT_TRUE(context.serve);
    EXPECT_TRUE(context.serve("/"));
}

TEST(ShellConfig, ShellCallsOutsideTheTableAreRefused) {
    auto allowed = allowed_shell_calls();
    for (std::string_view ok : {"plugin:window|label", "plugin:window|start_dragging", "plugin:window|show",
                                "plugin:window|hide", "plugin:window|set_focus", "plugin:event|listen",
                                "plugin:event|unlisten", "get_status", "respond_pair"}) {
        EXPECT_FALSE(platform::shell::shell_call_refusal(allowed, ok)) << ok;
    }
    for (std::string_view refused : {"plugin:notification|notify", "plugin:window|close", "plugin:window|set_size",
                                     "plugin:window|label2"}) {
        auto why = platform::shell::shell_call_refusal(allowed, refused);
        ASSERT_TRUE(why) << refused;
        EXPECT_EQ(*why, std::string(refused) + " not allowed by ACL");
    }
}

TEST(ShellConfig, TheWindowsIconIsTheEmbeddedPngDecoded) {
    auto context = build_generated_context();
    ASSERT_TRUE(context.default_icon);
    const auto& icon = *context.default_icon;
    EXPECT_EQ(icon.width, 64);
    EXPECT_EQ(icon.height, 64);
    ASSERT_EQ(icon.rgba.size(), 64u * 64u * 4u);
    // Transparent in its rounded corner, opaque in the middle.
    EXPECT_EQ(icon.rgba[3], 0);
    EXPECT_EQ(icon.rgba[(32 * 64 + 32) * 4 + 3], 0xff);

    const auto png = embedded_window_icon();
    const std::string text = "not a picture";
    const std::vector<std::span<const unsigned char>> broken = {
        png.first(40),
        {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
        {},
    };
    for (const auto& bytes : broken) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(decode_window_icon(bytes));
        log::ScopedCapture logs;
        EXPECT_FALSE(load_default_window_icon(bytes));
        EXPECT_EQ(logs->containing("failed to load the default window icon from the application icon resource: ").size(),
                  1u);
    }
}

}  // namespace
}  // namespace halvern::app::shell_config

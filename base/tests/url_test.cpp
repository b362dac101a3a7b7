#include <gtest/gtest.h>

#include "base/url/url.hpp"

namespace halvern::base::url {
namespace {

// Rows checked against Node's built-in URL (the WHATWG reference the
// browsers share): the parsed form, then the scheme, path, query, fragment
// and credentials changed as the report's address is made.
TEST(UrlSubset, SettersAsNodeWritesThem) {
    struct Row {
        std::string_view in, scheme, href;
    };
    const Row rows[] = {
        {"ws://127.0.0.1:8080/ws/agent", "http", "http://127.0.0.1:8080/api/diagnostics/agent"},
        {"wss://[::1]:443/ws/agent", "https", "https://[::1]/api/diagnostics/agent"},
        {"HTTP://LOCALHOST:3000", "http", "http://localhost:3000/api/diagnostics/agent"},
        {"wss://u:p@Host.Example:8443/x?q#f", "https", "https://host.example:8443/api/diagnostics/agent"},
        {"ws://127.1/x", "http", "http://127.0.0.1/api/diagnostics/agent"},
        {"ws://0x7f.0.0.1:80/", "http", "http://127.0.0.1/api/diagnostics/agent"},
        {"wss://h:80/", "https", "https://h:80/api/diagnostics/agent"},
    };
    for (const auto& row : rows) {
        auto url = Url::parse(row.in);
        ASSERT_TRUE(url) << row.in << ": " << url.error();
        ASSERT_TRUE(url->set_scheme(row.scheme)) << row.in;
        ASSERT_TRUE(url->set_path("/api/diagnostics/agent"));
        url->set_query(std::nullopt);
        url->set_fragment(std::nullopt);
        ASSERT_TRUE(url->clear_credentials());
        EXPECT_EQ(url->href(), row.href) << row.in;
        EXPECT_EQ(url->path(), "/api/diagnostics/agent");
    }
}

TEST(UrlSubset, RefusalsOfTheSettersAndTheHost) {
    auto special = Url::parse("https://h/").value();
    EXPECT_FALSE(special.set_scheme("mailto"));  // special to not special
    EXPECT_FALSE(special.set_scheme("1http"));
    EXPECT_EQ(special.href(), "https://h/");
    auto opaque = Url::parse("mailto:x@y").value();
    EXPECT_FALSE(opaque.set_scheme("https"));
    EXPECT_FALSE(opaque.set_path("/a"));
    EXPECT_FALSE(opaque.clear_credentials());
    EXPECT_EQ(opaque.host_kind(), HostKind::None);
    auto file = Url::parse("https://u@h:81/").value();
    EXPECT_FALSE(file.set_scheme("file"));

    // No IDNA tables here: a host outside ASCII needs the caller's mapper.
    EXPECT_EQ(Url::parse("https://bücher.example/").error(), "a host with non-ASCII characters");
    auto mapped = Url::parse("https://bücher.example/", [](const std::string&) -> std::optional<std::string> {
        return "xn--bcher-kva.example";
    });
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->host(), "xn--bcher-kva.example");
    EXPECT_EQ(Url::parse("localhost:8080").value().host_kind(), HostKind::None);
    EXPECT_EQ(Url::parse("https://h:65536/").error(), "invalid port number");
}

}  // namespace
}  // namespace halvern::base::url

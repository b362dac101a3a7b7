/*
 * Checks how addresses are parsed, which of them the updater may use, and how foreign text is
 * shortened for messages. The address rules work on parsed addresses, so their tests go through
 * the same parser and rely on its normal form, with lower-case hosts and the default port dropped.
 * The refusal texts in turn use the quoting that the last test covers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/src/updater/fetch/address_rules.hpp"
#include "app/src/updater/fetch/text_cut.hpp"
#include "app/src/updater/fetch/url.hpp"
#include "core/state/config/server_hosts.hpp"

namespace halvern::app::updater::fetch {
namespace {

// For addresses that must parse. A failure is recorded with the parser's reason and an empty Url
// goes on, so the remaining rows still run.
Url url(std::string_view text) {
    auto parsed = parse_url(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed ? *parsed : Url{};
}

TEST(Url, AbsoluteAddressesInTheirNormalForm) {
    struct Row {
        std::string_view in, href;
    };
    // Some rows turn on fine points. In "0x7f.1" the last part fills the three remaining bytes,
    // giving 127.0.0.1. The longest run of zeros in an IPv6 address is shortened, not the first.
    // "foo:/a/..//b" leaves the path "//b" without a host, and "/." goes before it so that "b" is
    // not read as a host when the result is parsed again.
    const Row rows[] = {
        {"https://api.halvern.app/download/latest.json", "https://api.halvern.app/download/latest.json"},
        {"HTTPS://API.Halvern.APP:443/a/./b/../c", "https://api.halvern.app/a/c"},
        {"https://host:8443", "https://host:8443/"},
        {"http://host:80/x", "http://host/x"},
        {"https://user:pw@host/", "https://user:pw@host/"},
        {"https://us er@host/", "https://us%20er@host/"},
        {"https://host/a b/ä", "https://host/a%20b/%C3%A4"},
        {"https://host/a?b c'd#e f", "https://host/a?b%20c%27d#e%20f"},
        {"https:\\\\host\\a\\b", "https://host/a/b"},
        {"https:host/x", "https://host/x"},
        {"https://host/%2e%2E/x/.%2e/y", "https://host/y"},
        {"  https://ho\tst/x\n ", "https://host/x"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://127.8.9.10./", "https://127.8.9.10/"},
        {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"https://%41pi.halvern.app/", "https://api.halvern.app/"},
        {"file:///C|/x/../y", "file:///C:/y"},
        {"file://localhost/etc", "file:///etc"},
        {"mailto:a@b", "mailto:a@b"},
        {"foo://Host/x/../y", "foo://Host/y"},
        {"foo:/a/..//b", "foo:/.//b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(url(row.in).href(), row.href);
    }
}

TEST(Url, TheParsersReasons) {
    struct Row {
        std::string_view in, reason;
    };
    const Row rows[] = {
        {"/download/latest.json", "relative URL without a base"},
        {"latest.json", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://user@/x", "empty host"},
        {"https://host:99999/", "invalid port number"},
        {"https://host:8a/", "invalid port number"},
        {"https://256.0.0.1/", "invalid IPv4 address"},
        {"https://1.2.3.4.5/", "invalid IPv4 address"},
        {"https://[::1/", "invalid IPv6 address"},
        {"https://[1::2::3]/", "invalid IPv6 address"},
        {"https://a b/", "invalid domain character"},
        {"https://a%25b/", "invalid domain character"},
        {"https://xn--a.example/", "invalid international domain name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        auto parsed = parse_url(row.in);
        ASSERT_FALSE(parsed) << parsed->href();
        EXPECT_EQ(parsed.error(), row.reason);
    }
}

TEST(AddressRules, OnThisMachine) {
    struct Row {
        std::string_view in;
        bool local;
    };
    const Row rows[] = {
        {"http://localhost/x", true},      {"https://LocalHost:8443/", true}, {"http://127.8.9.10/", true},
        {"http://[::1]:99/", true},        {"http://0x7f.1/", true},          {"http://128.0.0.1/", false},
        {"http://localhost.example/", false}, {"http://[::2]/", false},       {"file:///tmp/x", false},
        {"mailto:localhost", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(on_this_machine(url(row.in)), row.local);
    }
}

TEST(AddressRules, OnlyTheServicesHostsOverHttpsOnItsOwnPort) {
    const std::string primary(core::production_host());
    const std::string ru(core::ru_entry_host());
    const std::string both = fmt::format("{} or {}", primary, ru);
    const std::string long_host(300, 'a');
    struct Row {
        std::string in;
        std::optional<std::string> refusal;
    };
    // The row with both http and port 8443 is refused for its scheme, so that check comes before
    // the port. An explicit 443 passes because parsing drops it. A password with an empty user
    // name still counts as credentials. Hosts are compared whole, so neither a prefix nor a suffix
    // gets through.
    const Row rows[] = {
        {"https://" + primary + "/download/latest.json", std::nullopt},
        {"https://" + ru + "/download/latest.json", std::nullopt},
        {"HTTPS://" + primary + ":443/x", std::nullopt},
        {"https://" + primary + ":8443/x", "port 8443: only https's own port is ours"},
        {"http://" + primary + ":8443/x", "http: is not https"},
        {"wss://" + primary + "/x", "wss: is not https"},
        {"https://u@" + primary + "/", "carries credentials"},
        {"https://u:p@" + primary + "/", "carries credentials"},
        {"https://:p@" + primary + "/", "carries credentials"},
        {"https://x" + primary + "/", "x" + primary + " is not " + both},
        {"https://" + primary + ".evil/", primary + ".evil is not " + both},
        {"https://127.0.0.1/", "127.0.0.1 is an IP address, not our host"},
        {"https://[::1]/", "[::1] is an IP address, not our host"},
        {"https://" + long_host + "/", quote_cut(long_host, 253) + " is not " + both},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(check_update_address(url(row.in)), row.refusal);
    }
    // Spells out the shortened form, since the last row builds its expected text with quote_cut
    // itself and would follow a change in it unnoticed.
    EXPECT_EQ(quote_cut(long_host, 253), "\"" + std::string(253, 'a') + "\"…");
}

// The Cyrillic letters take two bytes each, so a limit of 3 keeps six bytes. The limit counts
// characters before escaping: a, quote, b and newline are four and fit a limit of 4, although the
// escaped text is longer. The ellipsis stands outside the closing quote, so it cannot be taken for
// part of the text.
TEST(TextCut, CharactersNotBytes) {
    EXPECT_EQ(cut_text("абв", 3), "абв");
    EXPECT_EQ(cut_text("абвг", 3), "абв…");
    EXPECT_EQ(quote_cut("a\"b\n", 4), "\"a\\\"b\\n\"");
    EXPECT_EQ(quote_cut("abcde", 4), "\"abcd\"…");
    EXPECT_EQ(shown_text("a\tb\x01", 10), "a\\tb\\u{1}");
}

}  // namespace
}  // namespace halvern::app::updater::fetch

#include "app/src/diagnostics/package/mask.hpp"

#include <gtest/gtest.h>

namespace halvern::app::diagnostics::package {
namespace {

std::string masked(std::string_view text) {
    std::uint64_t n = 0;
    return mask_text(text, n);
}

TEST(SecretsMask, WritesOverEverySecretFormOfALine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n", "a=ice-pwd:<masked>\r\n"},
        {R"(offer sdp="v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:SECRETPWD1234567890\r\n")",
         R"(offer sdp="v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:<masked>\r\n")"},
        {"login token=abc.def.ghi user=7", "login token=<masked> user=7"},
        {R"(stored password="hunter 2" next=1)", R"(stored password="<masked>" next=1)"},
        {R"({"grant_token": "g-123", "ok": true})", R"({"grant_token": "<masked>", "ok": true})"},
        {R"({"credential":"turnpass","username":"u"})", R"({"credential":"<masked>","username":"u"})"},
        {R"(msg={\"type\":\"ice\",\"ice_pwd\":\"zzz\"})", R"(msg={\"type\":\"ice\",\"ice_pwd\":\"<masked>\"})"},
        {R"({"secret_key": [1, 2], "private_key": 42})", R"({"secret_key": <masked>, "private_key": <masked>})"},
        {R"({"type":"pairing_code","code":"483920","ttl":300})",
         R"({"type":"pairing_code","code":"<masked>","ttl":300})"},
        {"pairing_code=483920 shown", "pairing_code=<masked> shown"},
        {"link https://t.me/bot/app?startapp=ZGV2aWNl&x=1", "link https://t.me/bot/app?startapp=<masked>&x=1"},
        {R"(init_data="query_id=1&hash=ff")", R"(init_data="<masked>")"},
        {"pwd=p1 and ice_pwd=p2", "pwd=<masked> and ice_pwd=<masked>"},
        // Not secrets: other names that contain a secret's name, a code
        // outside a pairing_code message, a null member.
        {"tokens=3 token_count=4 mytoken=5 code=77", "tokens=3 token_count=4 mytoken=5 code=77"},
        {R"({"token": null})", R"({"token": null})"},
        {"-----BEGIN PRIVATE KEY-----\\nMC4CAQ\\n-----END PRIVATE KEY-----",
         "-----BEGIN PRIVATE KEY-----<masked>-----END PRIVATE KEY-----"},
    };
    for (const auto& c : cases) EXPECT_EQ(masked(c.in), c.out) << c.in;
}

TEST(SecretsMask, APemBlockAcrossLinesBecomesOneMaskedLine) {
    const std::string pem =
        "before\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB\nAoGBAK\n-----END EC PRIVATE KEY-----\nafter\n";
    EXPECT_EQ(masked(pem), "before\n-----BEGIN EC PRIVATE KEY-----\n<masked>\n-----END EC PRIVATE KEY-----\nafter\n");
    // A public key is no secret.
    const std::string pub = "-----BEGIN PUBLIC KEY-----\nMCowBQ\n-----END PUBLIC KEY-----\n";
    EXPECT_EQ(masked(pub), pub);
}

TEST(SecretsMask, LinesAndBlocksSplitAcrossPiecesAreJudgedWhole) {
    std::string text;
    for (int i = 0; i < 3'000; ++i) text += "filler line " + std::to_string(i) + " with nothing\n";
    text += "x token=SPLITSECRET y\n";
    text += "-----BEGIN PRIVATE KEY-----\n" + std::string(70'000, 'K') + "\nMORE\n-----END PRIVATE KEY-----\n";
    text += R"({"password": "PW-ACROSS"})" "\n";
    const std::string want_tail =
        "x token=<masked> y\n-----BEGIN PRIVATE KEY-----\n<masked>\n-----END PRIVATE KEY-----\n"
        R"({"password": "<masked>"})" "\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65'536}, text.size()}) {
        LineMask mask;
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += piece) mask.feed(std::string_view(text).substr(at, piece), out);
        mask.finish(out);
        EXPECT_TRUE(out.ends_with(want_tail)) << piece;
        EXPECT_EQ(out.find("SPLITSECRET"), std::string::npos) << piece;
        EXPECT_EQ(out.find("KKKK"), std::string::npos) << piece;
        EXPECT_EQ(mask.masked(), 3u) << piece;
    }
}

TEST(SecretsMask, ALastLineWithoutLineFeedIsMaskedAtTheEnd) {
    EXPECT_EQ(masked("a\ntoken=zz"), "a\ntoken=<masked>");
}

TEST(SecretsMask, InPlaceGivesTheSameTextAsACopy) {
    // Marks longer than the secrets they replace, and shorter ones.
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text += "pwd=a token=b x\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
        text += "password=\"" + std::string(40, 'p') + "\" plain line " + std::to_string(i) + "\n";
    }
    text += "pwd=last";
    std::uint64_t n = 0;
    const std::string want = mask_text(text, n);
    std::string in_place = text;
    EXPECT_EQ(mask_in_place(in_place), n);
    EXPECT_EQ(in_place, want);
}

}  // namespace
}  // namespace halvern::app::diagnostics::package

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/src/diagnostics/upload/meta.hpp"
#include "app/src/diagnostics/upload/signed_text.hpp"
#include "app/src/diagnostics/upload/upload.hpp"
#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/state/config/identity.hpp"
#include "tools/devbackend/agent_server.hpp"

namespace halvern::app::diagnostics::upload {
namespace {

using namespace std::chrono_literals;
using devbackend::ReportReply;

class Stand : public ::testing::Test {
protected:
    Stand() {
        std::array<std::uint8_t, 32> seed{};
        seed[0] = 7;
        identity = std::make_unique<core::identity::DeviceIdentity>(*core::identity::DeviceIdentity::from_seed(seed));
        server.write_ca(dir / "ca.pem");
        server.add_device_key(std::string(kDevice), identity->public_key_base64());
        ClientSettings settings;
        settings.user_agent = "Halvern/0.9.1 (dev)";
        settings.extra_ca_file = (dir / "ca.pem").string();
        client.emplace(*build_report_client(settings, runtime.blocking(), runtime.timers()));
    }
    base::url::Url address() const {
        return *base::url::Url::parse(fmt::format("https://127.0.0.1:{}/api/diagnostics/agent", server.port()));
    }

    PreparedUpload prepared(std::string body, std::string device = std::string(kDevice)) const {
        ReportMeta meta;
        core::build_info::BuildInfo build;
        build.version = "0.9.1";
        meta.build = report_build(build);
        meta.files = {{"report.json", 2, std::nullopt}};
        meta.client_time = 1;
        PreparedUpload up{address(), std::move(device), sha256_hex(body), *report_meta(meta), nullptr};
        up.body = std::make_shared<const std::string>(std::move(body));
        return up;
    }

    UploadOutcome post(const PreparedUpload& up, bool& body_sent, base::Duration stall_body = 30s,
                       base::Duration stall_answer = 60s) {
        auto task = [&]() -> base::rt::Awaitable<UploadOutcome> {
            co_return co_await post_report(stall_body, stall_answer, *client, up, *identity, body_sent);
        };
        return *base::rt::spawn(runtime.executor(), "post", task()).blocking_join();
    }

    UploadOutcome upload(const std::vector<base::url::Url>& ways, const PreparedUpload& up, bool automatic,
                         base::Duration stall_answer = 60s) {
        auto task = [&]() -> base::rt::Awaitable<UploadOutcome> {
            co_return co_await upload_report(ways, *client, up, *identity, 30s, stall_answer, automatic);
        };
        return *base::rt::spawn(runtime.executor(), "upload", task()).blocking_join();
    }

    static constexpr std::string_view kDevice = "6f1c2a4e-3b5d-4c7e-9f10-2a3b4c5d6e7f";
    base::rt::Runtime runtime;
    devbackend::AgentServer server;
    std::unique_ptr<core::identity::DeviceIdentity> identity;
    base::testing::TempDir scratch{"halvern-upload"};
    std::filesystem::path dir = scratch.path();
    std::optional<ReportHttpClient> client;
};

TEST_F(Stand, StoredWithItsSignatureDigestAndHeadersInOrder) {
    bool body_sent = false;
    const std::string zip(200'000, 'z');
    auto up = prepared(zip);
    auto out = post(up, body_sent);
    ASSERT_TRUE(std::holds_alternative<outcome::Sent>(out)) << outcome_text(out);
    EXPECT_EQ(std::get<outcome::Sent>(out).receipt, (DiagnosticsReceipt{"r-1", 200'000}));
    EXPECT_TRUE(body_sent);
    auto stored = server.reports().stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].zip, zip);
    EXPECT_EQ(stored[0].meta["build"]["version"], "0.9.1");
    std::vector<std::string> names;
    for (const auto& [n, v] : stored[0].headers) {
        if (n.starts_with("x-halvern-")) names.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"x-halvern-device", "x-halvern-timestamp", "x-halvern-nonce",
                                               "x-halvern-content-sha256", "x-halvern-meta", "x-halvern-signature"}));

    // The signature checks with OpenSSL's own tool over the rebuilt text.
    std::map<std::string, std::string> h(stored[0].headers.begin(), stored[0].headers.end());
    auto text = signed_text({h["x-halvern-device"], h["x-halvern-timestamp"], h["x-halvern-nonce"],
                             h["x-halvern-content-sha256"], sha256_hex(h["x-halvern-meta"])});
    ASSERT_TRUE(text);
    EXPECT_EQ(h["x-halvern-nonce"].size(), 32u);
    auto sig = base::base64_decode(h["x-halvern-signature"]);
    ASSERT_TRUE(sig);
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix, then the key.
    std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    der.append(reinterpret_cast<const char*>(identity->public_key().data()), 32);
    std::ofstream(dir / "pub.der", std::ios::binary) << der;
    std::ofstream(dir / "text", std::ios::binary) << *text;
    std::ofstream(dir / "sig", std::ios::binary) << std::string(sig->begin(), sig->end());
    std::string cmd = fmt::format(
        "openssl pkeyutl -verify -pubin -keyform DER -inkey {0}/pub.der -rawin -in {0}/text -sigfile {0}/sig "
        ">/dev/null 2>&1",
        dir.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Stand, TheStatusDecides) {
    struct Row {
        ReportReply reply;
        std::string outcome;
    };
    const Row rows[] = {
        {{ReportReply::Kind::Answer, 200, {}, R"({"report_id":"r","bytes":1})"},
         "Failed(Refused { status: 200, code: None })"},
        {{ReportReply::Kind::Answer, 201, {}, ""}, "Sent { receipt: None }"},
        {{ReportReply::Kind::Answer, 201, {}, "{broken"}, "Sent { receipt: None }"},
        {{ReportReply::Kind::Answer, 429, {{"retry-after", " +90 "}}, ""}, "TooOften { retry_after_s: Some(90) }"},
        {{ReportReply::Kind::Answer, 429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, ""},
         "TooOften { retry_after_s: None }"},
        {{ReportReply::Kind::Answer, 503, {}, ""}, "Failed(Unavailable)"},
        {{ReportReply::Kind::Answer, 413, {}, ""}, "Failed(TooLarge)"},
        {{ReportReply::Kind::Answer, 302, {{"location", "https://else.example/x?y"}}, ""},
         "Failed(Redirected { status: 302 })"},
        {{ReportReply::Kind::Answer, 401, {}, R"({"error":"bad_signature","message":"no"})"},
         "Failed(Refused { status: 401, code: Some(\"bad_signature\") })"},
        {{ReportReply::Kind::Answer, 401, {}, R"({"error":"clock_skew"})"}, "Failed(ClockSkew)"},
        {{ReportReply::Kind::Answer, 401, {}, "not json"}, "Failed(Refused { status: 401, code: None })"},
    };
    for (const auto& row : rows) {
        server.reports().push(row.reply);
        bool body_sent = false;
        EXPECT_EQ(outcome_text(post(prepared("zip"), body_sent)), row.outcome) << row.reply.status;
        EXPECT_TRUE(body_sent);
    }
    log::ScopedCapture capture;
    server.reports().push({ReportReply::Kind::Answer, 302, {{"location", "https://else.example/x?y"}}, ""});
    bool body_sent = false;
    (void)post(prepared("zip"), body_sent);
    auto lines = capture->containing("answered with a redirect");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("to"), "https://else.example");
}

TEST_F(Stand, ClockOffSignsOnceMoreAtTheServersTime) {
    server.reports().set_clock_offset(std::chrono::hours(1));
    bool body_sent = false;
    auto out = post(prepared("zip"), body_sent);
    ASSERT_TRUE(std::holds_alternative<outcome::Sent>(out)) << outcome_text(out);
    EXPECT_EQ(server.reports().requests(), 2);
    auto stored = server.reports().stored();
    ASSERT_EQ(stored.size(), 1u);
    for (const auto& [n, v] : stored[0].headers) {
        if (n == "x-halvern-timestamp") {
            EXPECT_GT(std::stoll(v), base::system_clock().wall_unix_ms() + 3'000'000);
        }
    }
    // A server whose clock is off again after the re-signing: refused once more.
    server.reports().push({ReportReply::Kind::Answer, 401, {{"x-halvern-server-time", "1"}}, R"({"error":"clock_skew"})"});
    server.reports().push({ReportReply::Kind::Answer, 401, {{"x-halvern-server-time", "1"}}, R"({"error":"clock_skew"})"});
    EXPECT_EQ(outcome_text(post(prepared("zip"), body_sent)), "Failed(ClockSkew)");
    EXPECT_EQ(server.reports().requests(), 4);
}

TEST_F(Stand, ALineBreakInTheDeviceSendsNothing) {
    bool body_sent = true;
    auto out = post(prepared("zip", "dev\r1"), body_sent);
    EXPECT_EQ(outcome_text(out), "Failed(Signing(\"the signed part device holds a line break\"))");
    EXPECT_TRUE(body_sent);  // untouched
    EXPECT_EQ(server.reports().requests(), 0);
    // A control character in the metadata: the client refuses the request.
    auto up = prepared("zip");
    up.meta += '\x01';
    auto refused = post(up, body_sent);
    EXPECT_TRUE(outcome_text(refused).starts_with("Failed(Network(\"request: ")) << outcome_text(refused);
    EXPECT_EQ(server.reports().requests(), 0);
}

TEST_F(Stand, StallsOfTheBodyAndOfTheAnswer) {
    // A server that stops taking the body: loopback buffers hold a few MiB,
    // so the body is larger than they are.
    server.reports().push({ReportReply::Kind::SlowAccept, 0, {}, ""});
    bool body_sent = true;
    auto out = post(prepared(std::string(24 << 20, 'z')), body_sent, 300ms, 300ms);
    server.reports().release_slow();
    const std::string text = outcome_text(out);
    EXPECT_TRUE(text.starts_with("Failed(Network(\"stall: the connection took ")) << text;
    EXPECT_FALSE(body_sent);
    auto taken = std::stoull(text.substr(text.find("took ") + 5));
    EXPECT_EQ(taken % kBodyPiece, 0u);
    EXPECT_GT(taken, 0u);

    // The whole body went and nothing came back.
    server.reports().push({ReportReply::Kind::NoAnswer, 0, {}, ""});
    out = post(prepared("zip"), body_sent, 300ms, 300ms);
    EXPECT_TRUE(outcome_text(out).starts_with("Failed(Network(\"stall: the whole body (3 bytes) went "))
        << outcome_text(out);
    EXPECT_TRUE(body_sent);

    // An answer whose body never ends: the status stands.
    server.reports().push({ReportReply::Kind::EndlessAnswer, 0, {}, ""});
    log::ScopedCapture capture;
    out = post(prepared("zip"), body_sent, 300ms, 300ms);
    EXPECT_EQ(outcome_text(out), "Sent { receipt: None }");
    EXPECT_EQ(capture->count("diagnostics: the answer's body did not come in time; the status stands"), 1u);
}

TEST_F(Stand, WaysAfterGatewaysAndSilence) {
    const std::vector<base::url::Url> two = {address(), address()};
    struct Row {
        unsigned status;
        std::size_t requests;  // 2: the other way was tried
    };
    for (Row row : {Row{502, 2}, Row{504, 2}, Row{525, 2}, Row{500, 1}, Row{503, 1}, Row{429, 1}}) {
        const int before = server.reports().requests();
        server.reports().push({ReportReply::Kind::Answer, row.status, {}, ""});
        auto out = upload(two, prepared("zip"), false);
        EXPECT_EQ(static_cast<std::size_t>(server.reports().requests() - before), row.requests) << row.status;
        if (row.requests == 2) {
            EXPECT_TRUE(std::holds_alternative<outcome::Sent>(out)) << row.status;
        }
    }

    // The whole body went and no answer: the report on request goes the
    // other way, an automatic one stops, also on its only way.
    server.reports().push({ReportReply::Kind::SilentEnd, 0, {}, ""});
    EXPECT_TRUE(std::holds_alternative<outcome::Sent>(upload(two, prepared("zip"), false)));
    server.reports().push({ReportReply::Kind::SilentEnd, 0, {}, ""});
    auto automatic = upload(two, prepared("zip"), true);
    EXPECT_TRUE(outcome_text(automatic).starts_with("Failed(Unanswered(")) << outcome_text(automatic);
    server.reports().push({ReportReply::Kind::SilentEnd, 0, {}, ""});
    auto only = upload({address()}, prepared("zip"), true);
    EXPECT_TRUE(outcome_text(only).starts_with("Failed(Unanswered(")) << outcome_text(only);
    server.reports().push({ReportReply::Kind::SilentEnd, 0, {}, ""});
    auto on_request = upload({address()}, prepared("zip"), false);
    EXPECT_TRUE(outcome_text(on_request).starts_with("Failed(Network(")) << outcome_text(on_request);

    // A redirect goes the other way, for both kinds.
    server.reports().push({ReportReply::Kind::Answer, 307, {}, ""});
    EXPECT_TRUE(std::holds_alternative<outcome::Sent>(upload(two, prepared("zip"), true)));
    EXPECT_EQ(outcome_text(upload({}, prepared("zip"), false)), "Failed(Network(\"no address to send to\"))");
}

TEST_F(Stand, ANamedButUntrustedServerIsAConnectFailure) {
    ClientSettings settings;
    settings.user_agent = "Halvern/0.9.1 (dev)";
    ReportHttpClient untrusting = *build_report_client(settings, runtime.blocking(), runtime.timers());
    std::swap(*client, untrusting);
    bool body_sent = false;
    auto text = outcome_text(post(prepared("zip"), body_sent));
    EXPECT_TRUE(text.starts_with("Failed(Network(\"connect: ")) << text;
    ClientSettings broken;
    broken.user_agent = "Halvern\n";
    EXPECT_EQ(build_report_client(broken, runtime.blocking(), runtime.timers()).error(),
              "HTTP client not built: the User-Agent holds a control character");
}

}  // namespace
}  // namespace halvern::app::diagnostics::upload

// An update check and its download end to end against the stand-in server
// run as a program (`halvern-devbackend --updates FILE`), as development
// runs it: a manifest and a signed package from files.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/updater/fetch/download.hpp"
#include "app/src/updater/fetch/manifest_fetch.hpp"
#include "app/src/updater/fetch/tests/stand.hpp"
#include "app/src/updater/fetch/tests/test_signer.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater::fetch {
namespace {

namespace rt = base::rt;

TEST(UpdateServerProgram, ServesAManifestAndItsPackageFromFiles) {
    platform::TempDir dir;
    testing::TestSigner signer;
    std::vector<std::uint8_t> exe(70'000);
    for (std::size_t i = 0; i < exe.size(); ++i) exe[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    {
        std::ofstream out(dir.path() / "Halvern-1.4.0.exe", std::ios::binary);
        out.write(reinterpret_cast<const char*>(exe.data()), static_cast<std::streamsize>(exe.size()));
    }
    nlohmann::json entry = {
        {"url", fmt::format("https://{}/download/Halvern-1.4.0.exe", testing::primary_host())},
        {"signature", signer.signature_text(exe, testing::release_comment("1.4.0"))},
        {"sha256", sha256_hex(exe.data(), exe.size())},
        {"size", exe.size()},
    };
    nlohmann::json manifest = {{"version", "1.4.0"}, {"notes", "n"}, {"platforms", {{"windows-x86_64", entry}}}};
    nlohmann::json answers = {
        {"/download/latest.json", {{"body", manifest.dump()}}},
        {"/download/Halvern-1.4.0.exe", {{"body_file", "Halvern-1.4.0.exe"}, {"drip", {{"bytes", 16384}, {"every_ms", 5}}}}},
    };
    const std::string answers_file = (dir.path() / "answers.json").string();
    const std::string ca_file = (dir.path() / "ca.pem").string();
    std::ofstream(answers_file) << answers.dump();

    testing::Child server({HALVERN_DEVBACKEND_PROGRAM, "--port", "0", "--ca-out", ca_file, "--updates", answers_file});
    ASSERT_TRUE(server.started());
    auto line = server.line();
    ASSERT_TRUE(line) << "the program printed no address";
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "updates https://127.0.0.1:%u/", &port), 1) << *line;

    FetchContext context;
    context.manifest_address = testing::manifest_address();
    context.key_text = signer.key_text();
    context.user_agent = "Halvern/1.3.0 (test)";
    context.settings.connect_timeout = std::chrono::milliseconds(2000);
    context.settings.read_timeout = std::chrono::milliseconds(2000);
    context.settings.total_timeout = std::chrono::milliseconds(2000);
    context.settings.transport.extra_ca_file = ca_file;
    context.settings.transport.connect_to = {fmt::format("{}:443:127.0.0.1:{}", testing::primary_host(), port),
                                             fmt::format("{}:443:127.0.0.1:{}", testing::ru_host(), port)};
    auto answer = rt::block_on(fetch_manifest(context, version::parse_semver("1.3.0").value()));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->newer);

    rt::BlockingPool pool;
    DownloadRun run(check_on_blocking_pool(pool));
    run.total_timeout = std::chrono::milliseconds(20'000);
    std::uint64_t last = 0;
    ProgressSink sink = [&](std::uint64_t received, std::optional<std::uint64_t>) { last = received; };
    const std::vector<Url> addresses = {answer->newer->url};
    auto downloaded = rt::block_on(
        download_update(context.settings, *answer->newer, context.key_text, addresses, sink, run));
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    EXPECT_EQ(downloaded->bytes, exe);
    EXPECT_EQ(version::version_text(downloaded->version), "1.4.0");
    EXPECT_EQ(last, exe.size());
}

}  // namespace
}  // namespace halvern::app::updater::fetch

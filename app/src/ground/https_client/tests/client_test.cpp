// The client's rule and its limits, on real libcurl against the stand-in
// update server (https on 127.0.0.1, its own CA).

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "app/src/ground/https_client/client.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tools/devbackend/update_server.hpp"

namespace halvern::app::https {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;

base::url::Url url(std::string_view text) { return *base::url::Url::parse(text); }

TEST(AddressRule, HttpsAnywherePlainHttpOnlyHereAndOnlyWhenAllowed) {
    struct Row {
        const char* address;
        PlainHttp plain_http;
        std::optional<std::string> refusal;
        std::optional<Refusal> part = std::nullopt;
    };
    const Row rows[] = {
        {"https://api.example.com/x", PlainHttp::Refused, std::nullopt},
        {"https://127.0.0.1:8443/", PlainHttp::ToThisMachine, std::nullopt},
        {"http://127.0.0.1:8787/a", PlainHttp::Refused, "the address http://127.0.0.1:8787/a is not https",
         Refusal::PlainHttpHere},
        {"http://api.example.com/", PlainHttp::Refused, "the address http://api.example.com/ is not https",
         Refusal::NotHttps},
        {"http://127.9.0.1:8787/a", PlainHttp::ToThisMachine, std::nullopt},
        {"http://LOCALHOST/", PlainHttp::ToThisMachine, std::nullopt},
        {"http://[::1]:99/", PlainHttp::ToThisMachine, std::nullopt},
        {"http://api.example.com/", PlainHttp::ToThisMachine,
         "the address http://api.example.com/ is plain http and not on this machine", Refusal::PlainHttpNotHere},
        {"http://128.0.0.1/", PlainHttp::ToThisMachine,
         "the address http://128.0.0.1/ is plain http and not on this machine", Refusal::PlainHttpNotHere},
        {"http://[::ffff:127.0.0.1]/", PlainHttp::ToThisMachine,
         "the address http://[::ffff:7f00:1]/ is plain http and not on this machine", Refusal::PlainHttpNotHere},
        {"ftp://127.0.0.1/", PlainHttp::ToThisMachine, "the address ftp://127.0.0.1/ is not https", Refusal::NotHttps},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(address_refusal(url(row.address), row.plain_http), row.refusal);
        EXPECT_EQ(address_rule(url(row.address), row.plain_http), row.part);
    }
}

struct Stand {
    Stand() {
        ca_file = (dir.path() / "ca.pem").string();
        server.write_ca(ca_file);
        settings.extra_ca_file = ca_file;
    }
    [[nodiscard]] Request get(std::string_view path) const {
        Request request;
        request.url = url(fmt::format("https://127.0.0.1:{}{}", server.port(), path));
        request.user_agent = "Halvern/1.4.2 (dev)";
        return request;
    }
    platform::TempDir dir;
    devbackend::UpdateServer server;
    std::string ca_file;
    ClientSettings settings;
};

TEST(Client, WhatTheRuleRefusesIsNeverAsked) {
    Stand stand;
    devbackend::UpdateAnswer answer;
    answer.body = "ok";
    stand.server.set("/x", answer);
    auto client = Client::build(stand.settings);
    ASSERT_TRUE(client) << client.error();

    struct Row {
        const char* name;
        std::function<void(Request&)> change;
        std::string error;
    };
    const std::string plain = fmt::format("http://127.0.0.1:{}/x", stand.server.port());
    const Row rows[] = {
        {"plain http where the caller allows none", [&](Request& r) { r.url = url(plain); },
         fmt::format("the address {} is not https", plain)},
        {"a line break in a header", [](Request& r) { r.headers.emplace_back("Accept", "a\r\nX-Injected: 1"); },
         "the header Accept holds a character a header may not hold"},
        {"a control character in the User-Agent", [](Request& r) { r.user_agent = "Halvern\n"; },
         "the User-Agent holds a control character"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Request request = stand.get("/x");
        row.change(request);
        Hooks hooks;
        Ended end = client->perform(request, hooks);
        EXPECT_EQ(end.fault, Fault::NotBuilt);
        EXPECT_EQ(end.error, row.error);
    }
    // The async face asks the same rule.
    {
        Request request = stand.get("/x");
        request.url = url(plain);
        Hooks hooks;
        rt::Runtime runtime;
        auto task = [&]() -> rt::Awaitable<Ended> { co_return co_await client->exchange(request, hooks, Limits{}); };
        auto end = rt::spawn(runtime.executor(), "exchange", task()).blocking_join(rt::system_timers().after(20s));
        ASSERT_TRUE(end) << end.error().display();
        EXPECT_EQ(end->fault, Fault::NotBuilt);
        EXPECT_EQ(end->error, fmt::format("the address {} is not https", plain));
    }
    EXPECT_EQ(stand.server.requests(), 0u);

    // The same client then asks what the rule lets out, with the test CA.
    std::string body;
    Hooks hooks;
    hooks.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return Step::Go;
    };
    Ended end = client->perform(stand.get("/x"), hooks);
    EXPECT_EQ(end.fault, Fault::None) << end.error;
    EXPECT_EQ(end.status, 200u);
    EXPECT_EQ(body, "ok");
}

// The async face's limits are deadlines of the caller's clock: on a manual
// clock an answer that stalls after its head ends only when the test moves
// that clock, and by the limit that falls due first (the caller's when it
// falls due together with the total).
TEST(AsyncFace, TheReadAndTotalLimitsRunOnTheCallersClock) {
    struct Row {
        const char* name;
        std::optional<std::chrono::milliseconds> read;
        std::optional<std::chrono::milliseconds> total;
        std::optional<std::chrono::milliseconds> caller;
        Fault fault;
    };
    const Row rows[] = {
        {"the read limit first", 10min, 20min, std::nullopt, Fault::ReadLimit},
        {"the total first", 20min, 10min, std::nullopt, Fault::TotalLimit},
        {"the caller's together with the total", std::nullopt, 10min, 10min, Fault::CallerLimit},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Stand stand;
        devbackend::UpdateAnswer stall;
        stall.body = "never sent";
        stall.stall_after_headers = true;
        stand.server.set("/stall", stall);
        auto client = Client::build(stand.settings);
        ASSERT_TRUE(client) << client.error();

        base::ManualClock clock;
        rt::ManualTimers timers(clock);
        Limits limits;
        limits.timers = &timers;
        limits.read = row.read;
        if (row.total) limits.total = timers.after(*row.total);
        if (row.caller) limits.caller = timers.after(*row.caller);
        const Request request = stand.get("/stall");
        std::promise<void> head_came;
        Hooks hooks;
        hooks.on_head = [&](const Head&) {
            head_came.set_value();
            return Step::Go;
        };
        rt::Runtime runtime;
        auto task = [&]() -> rt::Awaitable<Ended> { co_return co_await client->exchange(request, hooks, limits); };
        auto handle = rt::spawn(runtime.executor(), "exchange", task());
        ASSERT_EQ(head_came.get_future().wait_for(20s), std::future_status::ready);
        // The head's bytes count for the read limit once the exchange has
        // taken them in and parks on its two limits again: the clock moves
        // only then, or the limit would run from after the move.
        ASSERT_TRUE(timers.wait_armed(2, 20s));
        timers.advance(10min);
        auto end = handle.blocking_join(rt::system_timers().after(20s));
        ASSERT_TRUE(end) << end.error().display();
        EXPECT_EQ(end->fault, row.fault) << end->error;
        EXPECT_EQ(end->status, 200u);
    }
}

}  // namespace
}  // namespace halvern::app::https

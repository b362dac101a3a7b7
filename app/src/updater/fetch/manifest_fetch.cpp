#include "app/src/updater/fetch/manifest_fetch.hpp"

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/src/updater/fetch/address_rules.hpp"
#include "app/src/updater/fetch/content_length.hpp"
#include "app/src/updater/fetch/http_client.hpp"
#include "app/src/updater/fetch/log_target.hpp"
#include "app/src/updater/fetch/text_cut.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::updater::fetch {

namespace rt = base::rt;

namespace {

// This build's test-build flag: a test manifest is never accepted.
constexpr bool kTestBuild = false;
constexpr std::string_view kTestMarker = "halvern_test_key";

struct Endpoint {
    std::optional<Way> way;
    Url url;
};

// The way ended without an outcome.
struct WayFailed {
    std::string text;
};
using WayOutcome = std::variant<CheckAnswer, WayFailed>;

// A limit in seconds as the messages write it ("30", "1.5").
std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
    return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

std::vector<Endpoint> endpoints_of(const FetchContext& context) {
    std::vector<std::pair<Way, std::string>> ways;
    if (context.server_entry) {
        ways = core::entry::ordered_server_ways(*context.server_entry, context.manifest_address);
    } else {
        ways.emplace_back(Way::Primary, context.manifest_address);
        if (auto ru = core::entry::ru_entry_url(context.manifest_address)) ways.emplace_back(Way::Ru, *ru);
    }
    std::vector<Endpoint> out;
    for (auto& [way, address] : ways) {
        auto url = parse_url(address);
        if (!url) {
            HLOG_WARN(kTarget,
                      fmt::format("update check: an address that is not a URL ({}); skipped", shown_text(url.error(), 300)),
                      {"url", shown_text(address, 2048)});
            continue;
        }
        out.push_back(Endpoint{way, std::move(*url)});
    }
    return out;
}

// What the body loop learnt while the exchange ran.
struct ManifestBody {
    std::optional<ResponseHead> head;
    bool no_content = false;
    std::optional<std::string> failed;  // the way's failure text
    std::optional<std::uint64_t> announced;
    std::string bytes;
};

rt::Awaitable<WayOutcome> one_way(const FetchContext& context, const Endpoint& endpoint,
                                  const version::SemVer& current) {
    const FetchSettings& settings = context.settings;
    rt::Timers& timers = context.timers ? *context.timers : rt::system_timers();
    const std::string address = endpoint.url.href();

    if (i18n::trim_unicode(context.key_text).empty()) {
        HLOG_WARN(kTarget, "update check: no signature key given; not checking", {"endpoint", address});
        co_return WayFailed{"no signature key"};
    }

    const base::Instant request_start = timers.now();
    const rt::Deadline limit = timers.after(settings.total_timeout);

    if (auto refusal = check_manifest_address(endpoint.url, settings)) {
        HLOG_DEBUG(kTarget, "update check: not asking, " + *refusal, {"endpoint", address});
        co_return WayFailed{*refusal};
    }
    auto client =
        build_update_client(settings, settings.total_timeout, "the manifest's", check_manifest_address, timers);
    if (!client) {
        HLOG_WARN(kTarget, "update check: no HTTP client: " + client.error().display(), {"endpoint", address});
        co_return WayFailed{client.error().display()};
    }

    ManifestBody body;
    ExchangeHooks hooks;
    hooks.on_head = [&](const ResponseHead& head) {
        body.head = head;
        if (head.status == 204) {
            body.no_content = true;
            return BodyStep::Stop;
        }
        if (head.status < 200 || head.status > 299) {
            body.failed = fmt::format("the server answered {}", head.status_text);
            return BodyStep::Stop;
        }
        body.announced = announced_length(head.content_length);
        if (body.announced && *body.announced > kManifestCap) {
            HLOG_WARN(kTarget, "update check: manifest refused, its Content-Length is over the cap; not read",
                      {"endpoint", address}, {"host", head.host}, {"content_length", *body.announced},
                      {"cap", kManifestCap});
            body.failed = fmt::format("the manifest announces {} bytes, more than the {} allowed", *body.announced,
                                      kManifestCap);
            return BodyStep::Stop;
        }
        if (!body.announced) {
            body.bytes.reserve(4096);
        } else if (*body.announced > 0) {
            body.bytes.reserve(static_cast<std::size_t>(*body.announced));
        }
        return BodyStep::Go;
    };
    hooks.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        if (body.bytes.size() + chunk.size() > kManifestCap) {
            std::uint64_t received = body.bytes.size() + chunk.size();
            HLOG_WARN(kTarget, "update check: manifest cut, over its byte cap", {"endpoint", address},
                      {"host", body.head ? body.head->host : std::string("-")}, {"received", received},
                      {"buffered", body.bytes.size()}, {"cap", kManifestCap},
                      {"content_length", body.announced ? std::to_string(*body.announced) : std::string("-")});
            body.failed = fmt::format("the manifest is longer than the {} bytes allowed: {} received, {} buffered, cut",
                                      kManifestCap, received, body.bytes.size());
            return BodyStep::Stop;
        }
        body.bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return BodyStep::Go;
    };

    std::string user_agent = context.user_agent;
    std::string accept = "application/json";
    auto exchange = co_await client->get(endpoint.url, std::move(user_agent), std::move(accept), std::move(hooks), limit);
    if (!exchange) {
        if (body.head) co_return WayFailed{fmt::format("{} (after {} bytes)", exchange.error().display(), body.bytes.size())};
        co_return WayFailed{exchange.error().display()};
    }
    if (*exchange == ExchangeEnd::Limit) {
        HLOG_WARN(kTarget, "update check: no whole manifest within the time limit; given up", {"endpoint", address},
                  {"limit_s", static_cast<std::uint64_t>(settings.total_timeout.count() / 1000)});
        co_return WayFailed{fmt::format("no whole manifest within {} s", seconds_text(settings.total_timeout))};
    }
    if (body.failed) co_return WayFailed{*body.failed};
    if (body.no_content) {
        HLOG_DEBUG(kTarget, "update check: 204 No Content, nothing newer (as the plugin read it)", {"endpoint", address},
                   {"host", body.head->host});
        co_return CheckAnswer{};
    }

    auto manifest = read_manifest(body.bytes);
    if (!manifest) {
        std::string text = fmt::format("the manifest is not readable: {}", shown_text(manifest.error(), 300));
        HLOG_DEBUG(kTarget, "update check: " + text, {"endpoint", address}, {"bytes", body.bytes.size()});
        co_return WayFailed{std::move(text)};
    }
    bool marked = manifest->halvern_test_key.value_or(false);
    if (marked && !kTestBuild) {
        std::string text = fmt::format(
            "the manifest is a TEST manifest ({}: true): its builds are signed with the test key, which this build "
            "does not trust; refused",
            kTestMarker);
        HLOG_WARN(kTarget, "update check: " + text, {"endpoint", address}, {"test_build", kTestBuild}, {"marked", marked});
        co_return WayFailed{std::move(text)};
    }
    HLOG_DEBUG(kTarget, "update check: the manifest is for this build's world", {"test_build", kTestBuild},
               {"marked", marked});

    auto refused = [&](std::string text) {
        HLOG_DEBUG(kTarget, "update check: refused, " + text, {"endpoint", address}, {"bytes", body.bytes.size()});
        return WayFailed{std::move(text)};
    };
    auto version = manifest_version(*manifest);
    if (!version) co_return refused(version.error());
    auto entry = select_entry(*manifest);
    if (!entry) co_return refused(entry.error());
    if (auto too_long = check_entry_address(*entry)) co_return refused(*too_long);

    auto order = *version <=> current;
    CheckAnswer answer;
    answer.latest = *version;
    if (order > 0) answer.newer = make_offer(*version, *entry, context.user_agent);
    HLOG_DEBUG(kTarget, "update check: manifest read", {"endpoint", address},
               {"elapsed_ms", base::whole_ms(timers.now() - request_start)}, {"bytes", body.bytes.size()},
               {"remote", version::version_text(*version)}, {"current", version::version_text(current)},
               {"newer", answer.newer.has_value()}, {"downgrade", order < 0},
               {"notes_chars", manifest->notes ? i18n::code_point_count(*manifest->notes) : std::size_t{0}},
               {"pub_date", manifest->pub_date ? shown_text(*manifest->pub_date, 64) : std::string("-")},
               {"entry", answer.newer ? answer.newer->entry.substr(0, 12) : std::string("-")},
               {"user_agent", context.user_agent});
    co_return answer;
}

}  // namespace

std::optional<std::string> check_manifest_address(const Url& url, const FetchSettings& settings) {
    // A stand-in server on this machine is no host of the service: the
    // client's rule alone judges it.
    if (settings.allow_local_http && on_this_machine(url) && !https::address_rule(url, plain_http(settings))) {
        return std::nullopt;
    }
    if (auto refusal = check_update_address(url)) {
        return fmt::format("the manifest's address {}: {}", cut_text(url.href(), 2048), *refusal);
    }
    return std::nullopt;
}

rt::Awaitable<std::expected<CheckAnswer, std::string>> fetch_manifest(const FetchContext& context,
                                                                       const version::SemVer& current) {
    rt::Timers& timers = context.timers ? *context.timers : rt::system_timers();
    std::vector<Endpoint> endpoints = endpoints_of(context);
    std::string listed;
    for (const auto& e : endpoints) {
        if (!listed.empty()) listed += ' ';
        listed += fmt::format("{}={}", e.way ? core::entry::way_text(*e.way) : "-", e.url.href());
    }
    HLOG_DEBUG(kTarget, "update check: asking the server", {"endpoints", listed});
    if (endpoints.empty()) co_return std::unexpected(std::string("no address to check"));

    std::vector<std::string> failures;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& endpoint = endpoints[i];
        const base::Instant way_start = timers.now();
        WayOutcome outcome = co_await one_way(context, endpoint, current);
        if (auto* answer = std::get_if<CheckAnswer>(&outcome)) {
            if (!failures.empty()) {
                HLOG_INFO(kTarget, "update check: the manifest came the other way", {"endpoint", endpoint.url.href()},
                          {"tried", i + 1});
            }
            HLOG_DEBUG(kTarget, "update check: the manifest's way, for the exe",
                       {"way", endpoint.way ? core::entry::way_text(*endpoint.way) : "-"});
            context.manifest_way->set(endpoint.way);
            co_return std::move(*answer);
        }
        const std::string& text = std::get<WayFailed>(outcome).text;
        std::uint64_t elapsed = base::whole_ms(timers.now() - way_start);
        if (i + 1 < endpoints.size()) {
            HLOG_WARN(kTarget, fmt::format("update check: no manifest this way ({}); trying the other", text),
                      {"endpoint", endpoint.url.href()}, {"next", endpoints[i + 1].url.href()},
                      {"elapsed_ms", elapsed},
                      {"stall_s", static_cast<std::uint64_t>(context.settings.read_timeout.count() / 1000)});
        } else {
            HLOG_DEBUG(kTarget, fmt::format("update check: no manifest this way either ({})", text),
                       {"endpoint", endpoint.url.href()}, {"elapsed_ms", elapsed});
        }
        failures.push_back(fmt::format("{}: {}", endpoint.url.href(), text));
    }
    std::string joined;
    for (const auto& f : failures) {
        if (!joined.empty()) joined += "; ";
        joined += f;
    }
    co_return std::unexpected(std::move(joined));
}

}  // namespace halvern::app::updater::fetch

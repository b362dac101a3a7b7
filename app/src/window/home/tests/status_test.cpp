// The main view's status against the agent's state: the answer's keys in
// order, the access list's source, the zone, held pairings, refusals, the
// decision lines only on change, and the pairing QR code drawn and read
// back by outside programs.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <fstream>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/owner/tray_status/link.hpp"
#include "app/src/window/home/qr.hpp"
#include "app/src/window/home/status.hpp"
#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::home {
namespace {

using commands::testing::Answers;
using commands::testing::make_call;

// Each test gets a headless app whose managed states are the very objects the fixture keeps. A
// test changes a state through the fixture, and the next get_status reads it through the app.
class Status : public ::testing::Test {
protected:
    Status() {
        capture_guard::record_main_thread();
        ::setenv("HALVERN_SHELL", "headless", 1);
        platform::shell::Builder builder;
        builder.manage(s.control);
        builder.manage(s.capture);
        builder.manage(s.prompt);
        builder.manage(locale);
        builder.manage(link);
        builder.manage(journal);
        builder.manage(home_log);
        builder.manage(cache);
        platform::shell::Context context;
        platform::shell::WindowConfig main;
        main.label = "main";
        context.windows.push_back(main);
        auto built = builder.build(std::move(context));
        // The app exists only once the builder has run in the constructor body, hence the
        // optional. It is declared after the states it was built from and so is destroyed before
        // them.
        app.emplace(std::move(*built));
        app->open_for_tests();
        register_home_commands(d);
        {
            std::lock_guard lock(s.control->settings->mutex);
            // The reference is valid for writing only while the lock is held. The bot name and the
            // short name set here turn up again in the deep link that the QR test expects.
            auto& c = s.control->settings->settings.config;
            c.name = "Gaming PC";
            c.device_id = "dev";
            c.server_url = "wss://s";
            c.bot_username = "halvern_bot";
            c.miniapp_short_name = "pair";
        }
    }

    // Sends get_status through the dispatcher as the page would and returns what stands under
    // "ok". The value is copied out because the parsed answer ends with this function.
    base::json::Value status(const std::string& args = "{}") {
        auto answers = std::make_shared<Answers>();
        auto c = make_call("get_status", args, answers);
        EXPECT_TRUE(d.dispatch_command(app->handle(), c));
        EXPECT_EQ(answers->got.size(), 1u);
        auto v = base::json::parse(answers->got.at(0));
        EXPECT_TRUE(v && v->find("ok")) << answers->got.at(0);
        return *v->find("ok");
    }
    // Takes no lock itself: a test that writes through this reference holds
    // control->status->mutex, and lets go of it before calling status().
    core::agent::AgentStatus& agent() { return s.control->status->status; }

    commands::testing::States s;
    std::shared_ptr<desktop::LocaleState> locale = std::make_shared<desktop::LocaleState>();
    // Down since long before the test: offline unless connected.
    std::shared_ptr<tray_status::SharedLink> link = std::make_shared<tray_status::SharedLink>(base::Instant{});
    std::shared_ptr<core::journal::Journal> journal = core::journal::open_journal(std::nullopt, 0);
    std::shared_ptr<HomeLog> home_log = std::make_shared<HomeLog>();
    std::shared_ptr<access_cache::AccessCache> cache = std::make_shared<access_cache::AccessCache>();
    std::optional<platform::shell::App> app;
    commands::Dispatcher d;
    // Capturing starts before the constructor body runs, so records written while the app is being
    // built are in here too.
    log::ScopedCapture logs;
};

// Keeps the order in which the object stores its keys, so comparing with a list checks the order
// as well as the names.
std::vector<std::string> keys(const base::json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
    return out;
}

TEST_F(Status, TheFirstCallTellsEveryDecisionAndASecondTellsNothing) {
    // "de" is passed on purpose: it brings out the line about an unknown language, which is
    // expected once below.
    auto v = status(R"({"lang":"de"})");
    EXPECT_EQ(keys(v), (std::vector<std::string>{"connected", "offline", "refusal", "paused", "pairing_code",
                                                 "pairing_panel", "pairing_expires_at", "deep_link", "qr_svg",
                                                 "pending_pair", "device_name", "server_url", "device_id", "autostart",
                                                 "bindings", "bindings_known", "access", "owner_request_busy",
                                                 "held_pair", "sessions", "live_for", "home", "trusted_rev"}));
    EXPECT_EQ(keys(*v.find("home")), (std::vector<std::string>{"driver", "game", "game_name", "game_helper_update",
                                                               "new_device_id", "game_for_guests", "autostart_card",
                                                               "zone", "steps", "journal_last"}));
    EXPECT_FALSE(v.find("home")->find("new_device_id")->as_bool());
    EXPECT_EQ(v.find("access")->as_string(), "unknown");
    EXPECT_EQ(v.find("home")->find("zone")->as_string(), "loading");
    EXPECT_EQ(v.find("home")->find("driver")->as_string(), "checking");
    EXPECT_TRUE(v.find("home")->find("journal_last")->is_null());
    EXPECT_EQ(v.find("device_name")->as_string(), "Gaming PC");
    EXPECT_EQ(logs->find("halvern_app_lib::home", "main view: the driver row").size(), 1u);
    std::size_t home_lines = 0;
    // The comparison adds 1 or 0 for each record, so this counts the lines of the home target. A
    // new decision line logged on the first call changes the expected 7.
    for (const auto& r : logs->records()) home_lines += r.target == "halvern_app_lib::home";
    EXPECT_EQ(home_lines, 7u);
    EXPECT_EQ(logs->containing("window's access list: nothing known yet").size(), 1u);
    EXPECT_EQ(logs->containing("a language this build does not know").size(), 1u);
    // Without this the first call's lines would still be there, and the check that the second call
    // is silent would fail.
    logs->clear();
    (void)status(R"({"lang":"de"})");
    // Records from elsewhere are allowed. Only a line with the home target or a message starting
    // with "window" counts as a repeated decision.
    EXPECT_TRUE(logs->records().empty() || [&] {
        for (const auto& r : logs->records()) {
            if (r.target == "halvern_app_lib::home" || r.message.starts_with("window")) return false;
        }
        return true;
    }());
}

// All rows run on one fixture, so every row writes all of its inputs, including the empty ones; a
// value left from the row before would decide the next zone.
TEST_F(Status, TheZoneFollowsTheAccessListsSource) {
    struct Row {
        const char* name;
        bool new_device;
        std::optional<access_cache::CachedList> cached;
        bool connected;
        std::optional<std::string> offer;
        bool autostart;
        bool refused;
        bool live_session;
        const char* access;
        const char* zone;
    };
    access_cache::CachedList one{{7, "Anna", std::nullopt, transport::signaling::Role::Owner, false, {}}};
    // The cached list with Anna counts only while the link is down. In the last row the agent is
    // connected and has no bindings, so the source is "server" and the zone "steps", although the
    // cache still holds her. A pending offer changes "card" to "autostart" only while autostart is
    // off.
    const Row rows[] = {
        {"a new device", true, std::nullopt, false, std::nullopt, false, false, false, "new_device", "steps"},
        {"the cache's list", false, one, false, std::nullopt, false, false, false, "cache", "card"},
        {"the first pairing, autostart off", false, one, false, "pending", false, false, false, "cache", "autostart"},
        {"the first pairing, autostart on", false, one, false, "pending", true, false, false, "cache", "card"},
        {"refused, nothing known", false, std::nullopt, false, std::nullopt, false, true, false, "unknown", "refused"},
        {"nothing known with a live session", false, std::nullopt, false, std::nullopt, false, false, true, "unknown",
         "loading"},
        {"the server's empty list", false, one, true, std::nullopt, false, false, false, "server", "steps"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cache->new_device = row.new_device;
        cache->cached = row.cached;
        {
            std::lock_guard lock(s.control->status->mutex);
            agent().connected = row.connected;
            // Cleared first and set only for rows that ask for it, as the agent's state lasts
            // through the whole loop. The same goes for the live sessions.
            agent().refusal.reset();
            if (row.refused) agent().refusal = core::agent::Refusal{core::agent::Refusal::Fatal{"device_blocked"}};
            agent().live_sessions.clear();
            if (row.live_session) agent().live_sessions.push_back({"s1", std::nullopt, "Bo", std::nullopt, 9, true});
        }
        {
            // The settings have their own mutex. It is taken after the status lock was released,
            // so the two are never held together here.
            std::lock_guard lock(s.control->settings->mutex);
            s.control->settings->settings.config.autostart_offer = row.offer;
            s.control->settings->settings.config.autostart = row.autostart;
        }
        auto v = status();
        EXPECT_EQ(v.find("access")->as_string(), row.access);
        EXPECT_EQ(v.find("home")->find("zone")->as_string(), row.zone);
        if (row.refused) {
            // The fatal code "device_blocked" has a word of its own, "blocked"; another code such
            // as "rate_limited" reads "fatal" in a later test.
            EXPECT_EQ(v.find("refusal")->as_string(), "blocked");
            EXPECT_TRUE(v.find("offline")->as_bool());
        }
    }
}

TEST_F(Status, OwnerRequestsHeldPairingsPartiesAndRefusalKinds) {
    // Sixteen bytes in base64url make a valid party id. The same text without its first character,
    // and "!!", do not, so of the three parties given to Anna only the first is expected back.
    std::string good_party = base::base64url_encode(std::vector<std::uint8_t>(16, 7));
    cache->cached = access_cache::CachedList{
        {7, "Anna", "anna", transport::signaling::Role::Owner, true, {good_party, good_party.substr(1), "!!"}}};
    {
        std::lock_guard lock(s.control->status->mutex);
        agent().refusal = core::agent::Refusal{core::agent::Refusal::Replaced{}};
        core::owner_request::OwnerRequestInFlight asked;
        // Person 9 is not on the cached list, which holds only 7. That is what makes this request
        // show as a held pairing and not inside a binding.
        asked.telegram_user_id = 9;
        asked.kind = core::owner_request::OwnerRequestKind::PcAllow;
        asked.stage = core::owner_request::OwnerRequestStage::Asked;
        agent().owner_request.in_flight = asked;
        core::owner_request::OwnerRequestRow declined;
        declined.telegram_user_id = 7;
        declined.kind = core::owner_request::OwnerRequestKind::MakeOwner;
        declined.outcome = core::owner_request::OwnerRequestOutcome::Declined;
        declined.until = std::numeric_limits<std::uint64_t>::max();  // shown until then: kept by the tick
        // A copy, so both rows are for person 7 with the same kind and end time and differ only in
        // the outcome. They compete for the one owner_request of Anna's binding, and "confirmed",
        // the later row, is expected to show.
        core::owner_request::OwnerRequestRow confirmed = declined;
        confirmed.outcome = core::owner_request::OwnerRequestOutcome::Confirmed;
        agent().owner_request.rows = {declined, confirmed};
    }
    auto v = status();
    EXPECT_EQ(v.find("refusal")->as_string(), "replaced");
    EXPECT_TRUE(v.find("owner_request_busy")->as_bool());
    const auto& anna = v.find("bindings")->as_array().at(0);
    EXPECT_EQ(anna.find("via")->as_string(), "party");
    ASSERT_EQ(anna.find("parties")->as_array().size(), 1u);
    EXPECT_EQ(anna.find("parties")->as_array()[0].as_string(), good_party);
    EXPECT_EQ(anna.find("owner_request")->find("outcome")->as_string(), "confirmed");
    // A finished row has the stage "ended", while the request still in flight keeps its own stage,
    // "asked".
    EXPECT_EQ(anna.find("owner_request")->find("stage")->as_string(), "ended");
    const auto* held = v.find("held_pair");
    ASSERT_TRUE(held->is_object());
    EXPECT_EQ(held->find("telegram_user_id")->as_u64(), 9u);
    EXPECT_EQ(held->find("owner_request")->find("stage")->as_string(), "asked");
    EXPECT_FALSE(held->find("owner_request")->find("owner_asked")->as_bool());
    // Once the person is on the list, the pairing is held no more.
    cache->cached->push_back({9, "Bo", std::nullopt, transport::signaling::Role::Guest, false, {}});
    // The old answer is replaced here. The names anna and held refer into it and must not be used
    // from this point on.
    v = status();
    EXPECT_TRUE(v.find("held_pair")->is_null());
    // The same request in flight now shows inside Bo's binding, at index 1 because he was added
    // after Anna.
    EXPECT_EQ(v.find("bindings")->as_array().at(1).find("owner_request")->find("kind")->as_string(), "pc_allow");
    {
        std::lock_guard lock(s.control->status->mutex);
        agent().refusal = core::agent::Refusal{core::agent::Refusal::Fatal{"rate_limited"}};
    }
    EXPECT_EQ(status().find("refusal")->as_string(), "fatal");
}

TEST_F(Status, ThePendingPairRequestWithAndWithoutItsDeviceRecord) {
    EXPECT_TRUE(status().find("pending_pair")->is_null());
    {
        std::lock_guard lock(s.control->status->mutex);
        core::pairing::PairPrompt prompt;
        prompt.request_id = "r1";
        prompt.telegram_user_id = 7;
        prompt.first_name = "Anna";
        agent().pairing.prompt = prompt;
        core::pairing::KeptPairRequest kept;
        // The same id as the prompt's: the kept record describes that request, and its link state
        // and owner flag show up in the one pending_pair object.
        kept.request_id = "r1";
        kept.link = core::pairing::KeptLink::Rechecking;
        kept.deadline_ms = 1700000000000;
        kept.has_owner = false;
        agent().pairing.kept = kept;
    }
    // Copied out of the answer, which is a temporary and is gone at the end of this statement.
    auto plain = *status().find("pending_pair");
    EXPECT_EQ(plain.find("request_id")->as_string(), "r1");
    EXPECT_EQ(plain.find("link")->as_string(), "rechecking");
    EXPECT_TRUE(plain.find("asks_role")->as_bool());  // the PC has no owner
    EXPECT_TRUE(plain.find("device")->is_null());
    // find gives a null pointer when the key is not in the object at all. That differs from
    // "device" above, which is present with a JSON null.
    EXPECT_EQ(plain.find("allow_gives"), nullptr);
    {
        std::lock_guard lock(s.control->status->mutex);
        auto& line = agent().pairing.prompt->line;
        // The device record carries the request id too, here again "r1", so prompt, kept request
        // and record all speak of one pairing.
        line.request_id = "r1";
        // With a capital T this is not a kind the page knows, so the device below has a null kind
        // but keeps its platform "ios".
        line.kind = "Telegram";
        line.platform = "ios";
        line.key_state = "valid";
        line.sequence = 3;
        line.reading.gives = core::pairing::AllowGives::Added;
        line.reading.device = core::pairing::DeviceLine::Unconfirmed;
        // Combined with Unconfirmed this makes the single word "unconfirmed_again" in device_line.
        line.reading.again = true;
        line.reading.role = core::pairing::PairRole::Guest;
    }
    auto full = *status().find("pending_pair");
    // The PC still has no owner, as has_owner was not changed.
    EXPECT_FALSE(full.find("asks_role")->as_bool());  // the device record decides
    EXPECT_EQ(base::json::to_string(*full.find("device")), R"({"kind":null,"platform":"ios"})");
    EXPECT_EQ(full.find("allow_gives")->as_string(), "added");
    EXPECT_TRUE(full.find("allow_connects")->as_bool());
    EXPECT_EQ(full.find("device_line")->as_string(), "unconfirmed_again");
    EXPECT_EQ(full.find("role")->as_string(), "guest");
    EXPECT_EQ(base::json::to_string(*full.find("shown")), "3");
    EXPECT_EQ(full.find("removed_here_at"), nullptr);
}

// Runs a shell command and returns its standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers judge success by the text alone.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST_F(Status, ThePairingCodesQrCodeReadsBackAsTheDeepLink) {
    if (run("which rsvg-convert zbarimg").find("zbarimg") == std::string::npos) {
        // Leaves the test as skipped and not failed, since the tools are programs of the machine
        // and not part of the build.
        GTEST_SKIP() << "rsvg-convert or zbarimg is not installed";
    }
    {
        std::lock_guard lock(s.control->status->mutex);
        agent().pairing.panel = core::pairing::PanelState::Open;
        agent().pairing.code = core::pairing::PairingCode{"K7Q2-94XD", 1'700'000'060'000};
    }
    auto v = status();
    std::string link = v.find("deep_link")->as_string();
    // Made from the fixture's bot name, then its short name, then the code: "halvern_bot", "pair"
    // and "K7Q2-94XD".
    EXPECT_EQ(link, "https://t.me/halvern_bot/pair?startapp=K7Q2-94XD");
    std::string url = v.find("qr_svg")->as_string();
    const std::string prefix = "data:image/svg+xml;base64,";
    // Must hold before the prefix is cut off, as the rest would otherwise not be the base64 text.
    ASSERT_TRUE(url.starts_with(prefix));
    auto svg = base::base64_decode(url.substr(prefix.size()));
    ASSERT_TRUE(svg);
    std::string text(svg->begin(), svg->end());
    EXPECT_TRUE(text.starts_with("<?xml"));
    EXPECT_EQ(text.find("<path"), text.rfind("<path"));  // one path for every dark module
    EXPECT_NE(text.find("shape-rendering=\"crispEdges\""), std::string::npos);
    platform::TempDir dir;
    {
        // The unnamed stream is closed at the end of the statement, so the whole file is on disk
        // before rsvg-convert opens it.
        std::ofstream(dir.path() / "qr.svg") << text;
    }
    // The output is not looked at: if no picture is made, zbarimg reads nothing and the comparison
    // with the link fails.
    run("rsvg-convert -o " + (dir.path() / "qr.png").string() + " " + (dir.path() / "qr.svg").string());
    auto read = run("zbarimg --quiet --raw " + (dir.path() / "qr.png").string() + " 2>/dev/null");
    // With --raw zbarimg prints the content without the name of the code type, followed by a line
    // break, hence the one added here.
    EXPECT_EQ(read, link + "\n");
    EXPECT_EQ(v.find("pairing_expires_at")->as_u64(), 1'700'000'060'000u);
}

TEST(QrCode, AtLeast224PixelsAndTooLongALinkFails) {
    auto svg = qr_svg("https://t.me/b/a?startapp=X");
    ASSERT_TRUE(svg);
    // Skips the 7 characters of width=" and lets stoi read digits up to the first character that
    // is not one.
    auto width = std::stoi(svg->substr(svg->find("width=\"") + 7));
    EXPECT_GE(width, kQrLeastPixels);
    // Lowercase letters need byte mode, where the largest QR code holds 2953 bytes, so 4000 cannot
    // fit at any size.
    auto too_long = qr_svg(std::string(4000, 'x'));
    EXPECT_FALSE(too_long);
}

}  // namespace
}  // namespace halvern::app::home

// halvern-devbackend: the stand-in backend as a program. It listens on
// 127.0.0.1, writes its CA certificate as PEM, prints its address and then
// either runs a script (`--script FILE`: exit 0 when every line passed, 1
// with the failing line) or serves until SIGINT or SIGTERM (`--live`), with
// the viewer page and its WebSocket on plain HTTP beside it (prints
// "viewer http://127.0.0.1:PORT/"). `--updates FILE` serves update
// manifests and packages instead (prints "updates https://127.0.0.1:PORT/"):
// FILE is a JSON object from request paths to answers, each with any of
// "status", "reason", "location", "body" (text), "body_file" (a file beside
// FILE), "generated" (N pattern bytes), "content_length" (true, false or
// the header's text), "drip" {"bytes", "every_ms"}, "stall" and
// "close_after". In live mode `--state-file FILE` keeps the people, devices
// and bindings between runs, `--turn-url URL --turn-secret-file FILE`
// hands every page session that relay with a short-lived credential, and
// `--pair-wait-s N` is how long a pairing request waits for the PC's answer
// before it lapses (180 s). `--hold-session-end-ms N`, for tests, holds
// every end the PC sends a page that long before the page gets it.

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "tools/devbackend/agent_server.hpp"
#include "tools/devbackend/port_taken.hpp"
#include "tools/devbackend/telegram_signer.hpp"
#include "tools/devbackend/update_server.hpp"
#include "tools/devbackend/viewer_server.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
// Live mode: SIGUSR1 stops listening and drops every agent link (an outage
// of the backend), SIGUSR2 listens again on the same port.
volatile std::sig_atomic_t g_outage = 0;
void on_outage(int sig) { g_outage = sig == SIGUSR1 ? 1 : 2; }

// A port another program holds: one line naming it and the switch that
// changes it, exit 3.
int port_taken(const halvern::devbackend::PortTaken& e, std::string_view flag) {
    std::cerr << "halvern-devbackend: port " << e.port() << " is in use (" << flag << " N takes another; " << e.what()
              << ")\n";
    return 3;
}

int usage() {
    std::cerr << "usage: halvern-devbackend [--port N] [--ca-out FILE] [--ping-s N] [--no-nonce-pool]\n"
                 "                          [--grant-token] [--party] [--secure-desktop] (--script FILE | --live)\n"
                 "                          [--reports DIR]\n"
                 "                          [--viewer-port N] [--viewer-page DIR] [--viewer-user-id N]\n"
                 "                          [--viewer-bound owner|guest] [--quality-profile FILE]\n"
                 "                          [--tg-bot-id N --tg-key-seed HEX64] [--state-file FILE]\n"
                 "                          [--pair-wait-s N] [--hold-session-end-ms N]\n"
                 "                          [--turn-url URL --turn-secret-file FILE]\n"
                 "       halvern-devbackend [--port N] [--ca-out FILE] --updates FILE\n";
    return 2;
}

// The update server's answers from a JSON file; none (with a message) when
// the file does not read.
std::optional<std::map<std::string, halvern::devbackend::UpdateAnswer>> read_update_answers(const std::string& file) {
    using halvern::devbackend::UpdateAnswer;
    std::ifstream in(file);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!in || doc.is_discarded() || !doc.is_object()) {
        std::cerr << "halvern-devbackend: " << file << " is not a readable JSON object\n";
        return std::nullopt;
    }
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    std::map<std::string, UpdateAnswer> answers;
    try {
        for (const auto& [path, spec] : doc.items()) {
            UpdateAnswer a;
            a.status = spec.value("status", 200u);
            a.reason = spec.value("reason", std::string());
            if (spec.contains("location")) a.location = spec.at("location").get<std::string>();
            a.body = spec.value("body", std::string());
            if (spec.contains("body_file")) {
                std::ifstream body(folder / spec.at("body_file").get<std::string>(), std::ios::binary);
                if (!body) throw std::runtime_error("cannot read " + spec.at("body_file").get<std::string>());
                std::ostringstream bytes;
                bytes << body.rdbuf();
                a.body = bytes.str();
            }
            a.generated = spec.value("generated", std::uint64_t{0});
            if (spec.contains("content_length")) {
                const auto& cl = spec.at("content_length");
                if (cl.is_boolean()) {
                    a.length = cl.get<bool>() ? UpdateAnswer::Length::True : UpdateAnswer::Length::Absent;
                } else {
                    a.length = UpdateAnswer::Length::Given;
                    a.length_value = cl.get<std::string>();
                }
            }
            if (spec.contains("drip")) {
                a.drip_bytes = spec.at("drip").at("bytes").get<std::size_t>();
                a.drip_every = std::chrono::milliseconds(spec.at("drip").at("every_ms").get<std::int64_t>());
            }
            a.stall_after_headers = spec.value("stall", false);
            if (spec.contains("close_after")) a.close_after = spec.at("close_after").get<std::uint64_t>();
            answers[path] = std::move(a);
        }
    } catch (const std::exception& e) {
        std::cerr << "halvern-devbackend: " << file << ": " << e.what() << "\n";
        return std::nullopt;
    }
    return answers;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace halvern::devbackend;
    ServerOptions options;
    options.ready.nonce_pool = true;
    std::string ca_out = "devbackend-ca.pem";
    std::string script_file;
    std::string reports_dir;
    std::string updates_file;
    // The viewer side (live mode): the page's folder in the source tree
    // unless told otherwise.
    ViewerOptions viewer;
    viewer.page_dir = HALVERN_DEVBACKEND_VIEWER_DIR;
    viewer.extra_files["/domain_tags.json"] = HALVERN_DEVBACKEND_DOMAIN_TAGS;
    std::optional<std::uint64_t> tg_bot_id;
    std::string turn_url;
    std::string turn_secret;
    std::optional<std::array<std::uint8_t, 32>> tg_seed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--port") {
            auto v = value();
            if (!v) return usage();
            options.port = static_cast<std::uint16_t>(std::stoul(*v));
        } else if (arg == "--ca-out") {
            auto v = value();
            if (!v) return usage();
            ca_out = *v;
        } else if (arg == "--ping-s") {
            auto v = value();
            if (!v) return usage();
            options.ping_every = std::chrono::seconds(std::stoul(*v));
        } else if (arg == "--script") {
            auto v = value();
            if (!v) return usage();
            script_file = *v;
        } else if (arg == "--viewer-port") {
            auto v = value();
            if (!v) return usage();
            viewer.port = static_cast<std::uint16_t>(std::stoul(*v));
        } else if (arg == "--viewer-page") {
            auto v = value();
            if (!v) return usage();
            viewer.page_dir = *v;
        } else if (arg == "--viewer-user-id") {
            auto v = value();
            if (!v) return usage();
            viewer.person.telegram_user_id = std::stoll(*v);
        } else if (arg == "--viewer-bound") {
            auto v = value();
            if (!v || (*v != "owner" && *v != "guest")) return usage();
            viewer.bound_as = *v;
        } else if (arg == "--quality-profile") {
            auto v = value();
            if (!v) return usage();
            std::ifstream in(*v);
            auto profile = nlohmann::json::parse(in, nullptr, false);
            if (!in || profile.is_discarded()) {
                std::cerr << "halvern-devbackend: " << *v << " is not a readable JSON file\n";
                return 2;
            }
            viewer.quality_profile = std::move(profile);
        } else if (arg == "--tg-bot-id") {
            auto v = value();
            if (!v) return usage();
            tg_bot_id = std::stoull(*v);
        } else if (arg == "--tg-key-seed") {
            auto v = value();
            tg_seed = v ? seed_from_hex(*v) : std::nullopt;
            if (!tg_seed) return usage();
        } else if (arg == "--pair-wait-s") {
            auto v = value();
            if (!v) return usage();
            viewer.pair_wait = std::chrono::seconds(std::stoul(*v));
        } else if (arg == "--hold-session-end-ms") {
            auto v = value();
            if (!v) return usage();
            viewer.hold_session_end = std::chrono::milliseconds(std::stoul(*v));
        } else if (arg == "--state-file") {
            auto v = value();
            if (!v) return usage();
            viewer.state_file = *v;
        } else if (arg == "--turn-url") {
            auto v = value();
            if (!v) return usage();
            turn_url = *v;
        } else if (arg == "--turn-secret-file") {
            // A file, not the command line: other users of the machine see
            // every program's arguments.
            auto v = value();
            if (!v) return usage();
            std::ifstream in(*v);
            std::getline(in, turn_secret);
            if (!in || turn_secret.empty()) {
                std::cerr << "halvern-devbackend: " << *v << " holds no TURN secret\n";
                return 2;
            }
        } else if (arg == "--updates") {
            auto v = value();
            if (!v) return usage();
            updates_file = *v;
        } else if (arg == "--reports") {
            auto v = value();
            if (!v) return usage();
            reports_dir = *v;
        } else if (arg == "--live") {
            options.live = true;
        } else if (arg == "--no-nonce-pool") {
            options.ready.nonce_pool.reset();
        } else if (arg == "--grant-token") {
            options.ready.grant_token = true;
        } else if (arg == "--party") {
            options.ready.party = true;
        } else if (arg == "--secure-desktop") {
            options.ready.secure_desktop = true;
        } else {
            return usage();
        }
    }
    if (!updates_file.empty()) {
        if (options.live || !script_file.empty()) return usage();
        auto answers = read_update_answers(updates_file);
        if (!answers) return 2;
        UpdateServerOptions update_options;
        update_options.port = options.port;
        std::unique_ptr<UpdateServer> updates;
        try {
            updates = std::make_unique<UpdateServer>(update_options);
        } catch (const PortTaken& e) {
            return port_taken(e, "--port");
        }
        for (auto& [path, answer] : *answers) updates->set(path, std::move(answer));
        updates->write_ca(ca_out);
        std::cout << "updates " << updates->url() << "\n" << std::flush;
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    }
    if (options.live == !script_file.empty()) return usage();
    if (tg_bot_id.has_value() != tg_seed.has_value()) return usage();
    if (turn_url.empty() != turn_secret.empty()) return usage();
    if (!turn_url.empty()) viewer.turn = TurnRelay{turn_url, turn_secret};
    if (tg_bot_id) viewer.telegram = std::make_shared<TelegramSigner>(*tg_bot_id, *tg_seed);
    if (options.live && !options.ping_every) options.ping_every = std::chrono::seconds(30);

    std::string script;
    if (!script_file.empty()) {
        std::ifstream in(script_file);
        if (!in) {
            std::cerr << "halvern-devbackend: cannot read " << script_file << "\n";
            return 2;
        }
        std::ostringstream text;
        text << in.rdbuf();
        script = text.str();
    }

    std::unique_ptr<AgentServer> agents;
    try {
        agents = std::make_unique<AgentServer>(options);
    } catch (const PortTaken& e) {
        return port_taken(e, "--port");
    }
    AgentServer& server = *agents;
    if (!reports_dir.empty()) server.reports().set_reports_dir(reports_dir);
    server.write_ca(ca_out);
    std::cout << "listening " << server.url() << "\n" << std::flush;

    if (!options.live) {
        auto done = run_script(server, script);
        if (!done) {
            std::cerr << "halvern-devbackend: " << done.error() << "\n";
            return 1;
        }
        // What the script sent last (a close among it) gets its time on the
        // wire: the links are given up to 5 s to end.
        (void)server.wait_no_connection(std::chrono::seconds(5));
        std::cout << "script passed\n" << std::flush;
        return 0;
    }
    std::unique_ptr<ViewerServer> viewers;
    try {
        viewers = std::make_unique<ViewerServer>(server, viewer);
    } catch (const PortTaken& e) {
        return port_taken(e, "--viewer-port");
    }
    std::cout << "viewer " << viewers->url() << "\n";
    // What the agent needs to check the stand-in's attestations.
    if (viewer.telegram) {
        std::cout << "telegram bot " << viewer.telegram->bot_id() << " key " << viewer.telegram->public_key_hex() << "\n";
    }
    std::cout << std::flush;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGUSR1, on_outage);
    std::signal(SIGUSR2, on_outage);
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_outage == 1) {
            server.stop_listening(true);
            std::cout << "outage: not listening\n" << std::flush;
        } else if (g_outage == 2) {
            try {
                server.listen();
                std::cout << "outage over: listening\n" << std::flush;
            } catch (const PortTaken& e) {
                std::cout << "outage over, but the port is taken: " << e.what() << "\n" << std::flush;
            }
        }
        g_outage = 0;
    }
    return 0;
}

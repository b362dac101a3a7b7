#pragma once
// The stand-in backend's viewer side: plain HTTP on 127.0.0.1 that serves
// the viewer page's files and a WebSocket at "/ws/viewer" through which the
// page pairs with a code, asks for a session and trades its offer, answer
// and candidates with the agent's live link (`AgentServer` in live mode).
//
// The page's messages, one JSON object a text frame, "type" naming them:
//   {"type":"pair","code":"123456","viewer_key":{key card}}
//       -> the agent holding the code gets a `pair_request` saying
//          whether the PC has an owner (`has_owner`); its `pair_response`
//          comes back as {"type":"paired","device_id","role"} (and the
//          backend binds the person: `binding_added`, and the person in
//          every next agent_ready; the owner's role only where nobody else
//          owns the PC, a guest's otherwise) or
//          {"type":"pair_refused","reason"}; unanswered within the options'
//          wait it lapses: the agent gets `pair_cancelled` (timeout), the
//          page {"type":"pair_refused","reason":"timeout"}; a code that
//          is not open (wrong, spent, lapsed, or closed by the PC) is
//          {"type":"pair_refused","reason":"unknown_code"}, and a page that
//          entered five of them in a row is refused for 30 s, the right
//          code included: {"type":"pair_refused","reason":"too_many_tries",
//          "retry_after_s"}
//   {"type":"session","device_id","key_id"?}
//       -> the agent gets a `session_request` (naming the page's device key
//          when it gave one) with a nonce of its latest
//          batch (its last one kept back from a page that took some of it
//          while another open page has taken none); the page gets
//          {"type":"session","session_id","device_id","nonce_pc",
//          "ice_servers"} (the relay, when the options name one) or
//          {"type":"session_refused","reason"}
//   {"type":"attest","key_id"}
//       -> {"type":"attestation","init_data"}: the test person's Mini App
//          init data for that key, signed by the options' Telegram stand-in
//          (an error "no_telegram" without one)
//   {"type":"sdp","session_id","sdp","proof"}, {"type":"ice","session_id",
//   "candidate"}, {"type":"end","session_id"}
//       -> relayed as the agent's `sdp` offer, `ice` and `session_end`
// and what the agent sends for the page's sessions comes back as
// {"type":"sdp","session_id","sdp_type","sdp"}, {"type":"ice",…} and
// {"type":"session_end","session_id","reason","detail"}. A page that goes
// away ends its sessions ("viewer_closed"). When a PC's link comes up,
// every open page is told {"type":"pc_online","device_id"}, and when it
// ends (not replaced by a newer one), {"type":"pc_offline","device_id"}.
//
// Each page is the one test person of the options: the backend stands in
// for Telegram's login too.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/devbackend/pairing_store.hpp"
#include "tools/devbackend/turn_relay.hpp"

namespace halvern::devbackend {

class AgentServer;
class TelegramSigner;

struct ViewerOptions {
    std::uint16_t port = 0;  // 0: a free one
    // The page's files, served by their names ("/" is "index.html").
    std::filesystem::path page_dir;
    // More files by their URL path ("/domain_tags.json" -> a file).
    std::map<std::string, std::filesystem::path> extra_files;
    ViewerPerson person;
    // The person is bound to every PC already, in this role ("owner" or
    // "guest"), as after a pairing of an earlier run; none: only once a
    // pairing is allowed.
    std::optional<std::string> bound_as;
    std::shared_ptr<const TelegramSigner> telegram;
    // Sent as every session request's "quality_profile", as a real backend
    // sends the PC the quality policy of a session; none: no profile (the
    // PC runs on its built-in policy).
    std::optional<nlohmann::json> quality_profile;
    // Handed to the page with every session as its ICE servers, with a
    // fresh credential; none: the page gets none.
    std::optional<TurnRelay> turn;
    // Where the people, devices and bindings are kept between runs; empty:
    // nothing is kept.
    std::filesystem::path state_file;
    // How long a pairing request waits for the PC's answer; then it lapses:
    // the PC is told it was withdrawn (timeout), the page that it was not
    // answered in time.
    std::chrono::milliseconds pair_wait{180'000};
    // For tests: how long the PC's end of a page's session is held before
    // the page gets it (its peer's close then reaches the page first).
    std::chrono::milliseconds hold_session_end{0};
};

// The person as a binding of the backend's messages.
[[nodiscard]] nlohmann::json binding_of(const ViewerPerson& person, std::string_view role);

class ViewerServer {
public:
    // `agents` must be in live mode and outlive this server.
    ViewerServer(AgentServer& agents, ViewerOptions options);
    ~ViewerServer();
    ViewerServer(const ViewerServer&) = delete;
    ViewerServer& operator=(const ViewerServer&) = delete;

    // "http://127.0.0.1:{port}/".
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::uint16_t port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvern::devbackend

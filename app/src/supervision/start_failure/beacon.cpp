/*
 * Reports a failed start to the server with one small POST and logs what came of it. The caller's
 * thread prepares address, body and the order of ways, then gives them as one plan to a separate
 * thread. That thread tries the first way and, if no status came back, the fallback. The outcome
 * returns through the plan's promise to the grace wait, which the caller enters with the handle it
 * got. When preparation fails, the reason is logged and there is no handle to wait on.
 */
#include "app/src/supervision/start_failure/beacon.hpp"

#include <cctype>

#include <fmt/format.h>

#include "app/src/ground/dev_settings/dev_settings.hpp"
#include "app/src/ground/https_client/client.hpp"
#include "app/src/ground/os_version/log_target.hpp"
#include "app/src/ground/os_version/os_version.hpp"
#include "base/ascii.hpp"
#include "base/json/decode.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/url/url.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/env.hpp"
#include "protocol/checks.hpp"

namespace halvern::app::start_failure {

namespace {

// Letters, digits and the underscore count as part of a word. The cast is needed because isalnum
// is undefined for negative char values.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct ErrorBody {
    std::string error;
};
const base::json::Fields<ErrorBody>& json_fields(const ErrorBody*) {
    // Built once and never deleted, so a beacon thread that is still decoding while the process
    // exits does not meet a destroyed table.
    static const auto* fields =
        new base::json::Fields<ErrorBody>("struct ErrorBody", {base::json::req<&ErrorBody::error>("error")});
    return *fields;
}

}  // namespace

// A text for the log, one form for each kind of outcome. A status of 204 without a code reads
// Status { status: 204, code: None }.
std::string outcome_text(const BeaconOutcome& outcome) {
    return std::visit(base::Overload{
                          [](const Status& s) {
                              return fmt::format("Status {{ status: {}, code: {} }}", s.status,
                                                 s.code ? fmt::format("Some(\"{}\")", *s.code) : std::string("None"));
                          },
                          [](const NotSent& n) { return fmt::format("NotSent(\"{}\")", n.why); },
                          [](const Unanswered& u) {
                              return fmt::format("Unanswered {{ why: \"{}\", timed_out: {} }}", u.why, u.timed_out);
                          },
                      },
                      outcome);
}

// Derives the report's address from the signaling one: ws becomes http and wss becomes https, the
// path is replaced by the contract's, and query, fragment and credentials are dropped. Each
// failure comes back as a sentence for the log.
std::expected<std::string, std::string> report_address(std::string_view server_url) {
    std::string address(server_url);
    // Only the parser gets the trimmed text; the messages quote the address as it was given.
    auto url = base::url::Url::parse(i18n::trim_unicode(server_url));
    if (!url) return std::unexpected(fmt::format("the server address {} is not a URL: {}", address, url.error()));
    const std::string& scheme = url->scheme();
    if (scheme != "ws" && scheme != "wss") {
        return std::unexpected(fmt::format("the server address {} has the scheme {}, not ws or wss", address, scheme));
    }
    if (url->host().empty()) return std::unexpected(fmt::format("the server address {} has no host", address));
    std::string new_scheme = scheme == "ws" ? "http" : "https";
    if (!url->set_scheme(new_scheme)) {
        return std::unexpected(fmt::format("{}: the scheme not changed to {}", address, new_scheme));
    }
    (void)url->set_path(kPath);
    url->set_query(std::nullopt);
    url->set_fragment(std::nullopt);
    // An address that would keep its credentials is given up rather than used for the report.
    if (!url->clear_credentials()) {
        return std::unexpected(fmt::format("{}: its credentials could not be removed", address));
    }
    HLOG_DEBUG(kTarget, "start failure beacon: the signaling server's host over http(s), the contract's path",
               {"server", address}, {"url", url->href()});
    return url->href();
}

// Finds the last 0x followed by exactly eight hex digits that stands as a word of its own, and
// returns it in lower case. From "a 0x0000ABCD b" comes 0x0000abcd; seven or nine digits give
// nothing.
std::optional<std::string> detail_code_of(std::string_view reason) {
    std::optional<std::string> last;
    // Ten characters are the prefix and the eight digits. Written as a sum, the bound cannot wrap
    // below zero for a short or empty reason.
    for (std::size_t i = 0; i + 10 <= reason.size(); ++i) {
        if (reason[i] != '0' || (reason[i + 1] != 'x' && reason[i + 1] != 'X')) continue;
        // A prefix in the middle of a word, as in a0x0000abcd, is no code.
        if (i > 0 && word_char(reason[i - 1])) continue;
        bool hex = true;
        for (std::size_t k = i + 2; k < i + 10; ++k) hex = hex && std::isxdigit(static_cast<unsigned char>(reason[k]));
        if (!hex) continue;
        // A ninth digit, or another word character right behind, means a longer word. At the end
        // of the text there is nothing to check.
        if (i + 10 < reason.size() && word_char(reason[i + 10])) continue;
        std::string code = "0x";
        // The prefix is written anew, so 0X also comes out as 0x.
        code += base::ascii_lower(reason.substr(i + 2, 8));
        // The search goes on, so a later code replaces an earlier one.
        last = code;
    }
    return last;
}

// Whatever is not Release is written as dev, so a new channel would also land there.
void write_build_channel(base::json::Writer& writer, core::build_info::BuildChannel channel) {
    writer.member("channel", channel == core::build_info::BuildChannel::Release ? "release" : "dev");
}

// Fills the contract's structure, has it checked, and only then writes the JSON. An error names
// the member that failed with its value, or gives the size when the body is too long.
std::expected<std::string, std::string> beacon_body(const BeaconBody& in) {
    // The pointer must not be null, as it is dereferenced without a test.
    const auto& build = *in.build;
    std::optional<std::string> commit;
    // A commit shorter than seven characters, even an empty one, is kept whole.
    if (build.commit) commit = build.commit->substr(0, 7);
    protocol::StartFailureBeacon beacon{"webview2_missing", in.device_id, build.version,
                                        std::string(core::build_info::channel_text(build.channel)), commit, in.os,
                                        in.detail_code};
    if (auto member = protocol::check_start_failure_beacon(beacon)) {
        // The last branch takes every member not named above it, so a newly checked member needs a
        // branch of its own to show its value.
        std::string value = *member == "device_id" ? beacon.device_id
                            : *member == "version" ? beacon.version
                            : *member == "commit"  ? beacon.commit.value_or("-")
                            : *member == "os"      ? beacon.os
                                                   : beacon.detail_code.value_or("-");
        return std::unexpected(fmt::format("{}: {}", *member, value));
    }
    base::json::Writer w;
    w.begin_object();
    w.member("reason", beacon.reason);
    w.member("device_id", beacon.device_id);
    w.member("version", beacon.version);
    write_build_channel(w, build.channel);
    // A missing commit or detail code is left out of the object, not written as null.
    if (beacon.commit) w.member("commit", *beacon.commit);
    w.member("os", beacon.os);
    if (beacon.detail_code) w.member("detail_code", *beacon.detail_code);
    w.end_object();
    std::string body = w.take();
    // Measured in bytes on the finished text; a body of exactly the limit still passes.
    if (body.size() > kBodyLimit) {
        return std::unexpected(fmt::format("the body is {} bytes, over the contract's {}", body.size(), kBodyLimit));
    }
    return body;
}

// Prepares everything on the calling thread and returns once the sending thread has started,
// without waiting for the network. An empty result means that nothing was sent and that the reason
// is already in the log.
std::optional<BeaconInFlight> start_failure_beacon(std::string_view server_url, const core::entry::ServerEntry& entry,
                                                   std::string_view device_id,
                                                   const core::build_info::BuildInfo& build, std::string_view reason,
                                                   const BeaconOptions& options) {
    // The sending thread keeps this clock's address, so a clock given in the options must outlive
    // that thread.
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
    auto started = clock.now();
    auto not_sent = [](const std::string& why) -> std::optional<BeaconInFlight> {
        HLOG_WARN(kTarget, "start failure beacon not sent: " + why, {"reason", "webview2_missing"});
        return std::nullopt;
    };
    // Read before the address is built but judged after it: if both fail, the address's error is
    // the one logged.
    auto os = start_failure_os_version(options.versions ? *options.versions : platform::linux_version_system());
    auto address = report_address(server_url);
    if (!address) return not_sent(address.error());
    if (!os) return not_sent(fmt::format("the Windows version is unknown ({}); the contract needs it", os.error()));
    // A reason without a code does not stop the report; the member is merely left out.
    auto code = detail_code_of(reason);
    if (code) {
        HLOG_DEBUG(kTarget, "start failure beacon: the loader's HRESULT as detail_code", {"code", *code});
    } else {
        HLOG_DEBUG(kTarget, "start failure beacon: no HRESULT in the loader's error; detail_code left out");
    }
    auto body = beacon_body({std::string(device_id), &build, os->os, code});
    if (!body) return not_sent(body.error());

    std::optional<std::string> first, fallback;
    std::optional<std::pair<core::entry::Way, std::string>> first_way;
    // The first two addresses that parse become the first way and the fallback. Those that do not
    // parse are skipped without using up a place, and a third good one is ignored.
    for (const auto& [way, url] : core::entry::ordered_server_ways(entry, *address)) {
        if (auto parsed = base::url::Url::parse(url); !parsed) {
            HLOG_DEBUG(kTarget, fmt::format("start failure beacon: an address that is not a URL ({}); skipped", parsed.error()),
                       {"way", core::entry::way_text(way)}, {"url", url});
            continue;
        }
        if (!first) {
            first = url;
            first_way = std::pair{way, url};
        } else if (!fallback) {
            fallback = url;
        }
    }
    if (!first) {
        // No way was usable, so the derived address itself is tried, with no fallback.
        first = *address;
    } else {
        HLOG_DEBUG(kTarget, "start failure beacon: the way to the server, the remembered one first", {"first", *first},
                   {"first_way", core::entry::way_text(first_way->first)}, {"fallback", fallback.value_or("-")});
    }
    std::string ua = user_agent(build);
    HLOG_DEBUG(kTarget, "start failure beacon: sending once, on a thread of its own, before the message box",
               {"url", *first}, {"fallback", fallback.value_or("-")}, {"body", *body}, {"bytes", body->size()},
               {"user_agent", ua}, {"connect_timeout_ms", 10000}, {"request_timeout_ms", 20000},
               {"exit_grace_ms", 2000});

    // Shared because a std::function needs a copyable callable, and a plan holding a promise can
    // only be moved.
    auto plan = std::make_shared<BeaconPlan>();
    plan->first = *first;
    plan->fallback = fallback;
    plan->body = *body;
    plan->user_agent = ua;
    plan->started = started;
    plan->extra_ca_file = options.extra_ca_file;
    // A CA file from the options wins; the dev settings are read only without one.
    if (!plan->extra_ca_file) plan->extra_ca_file = dev_settings::read_dev_settings(build).ca_file;
    // The future has to be taken before the thread starts, since the thread moves the plan,
    // promise included, out of the shared object.
    BeaconInFlight in_flight{plan->outcome.get_future(), started};
    auto starter = options.start_thread ? options.start_thread : base::detached_thread_starter();
    const base::Clock* clock_ptr = &clock;
    // From here on the plan belongs to the new thread, and nothing below may touch it.
    auto r = starter(std::string(kThreadName), [plan, clock_ptr]() mutable {
        send_start_failure_beacon(std::move(*plan), *clock_ptr);
    });
    // The callable never ran, so no outcome will come; the handle is dropped and the caller has
    // nothing to wait for.
    if (!r) {
        HLOG_WARN(kTarget, "start failure beacon not sent: no thread for it: " + r.error().display());
        return std::nullopt;
    }
    return in_flight;
}

namespace {

// Reduces a redirect's target to scheme and host for the log, so its path and query stay out. A
// missing, non-text or unparsable Location gives a dash with the reason.
std::string describe_location(const std::optional<std::string>& location) {
    if (!location) return "- (no Location)";
    for (unsigned char c : *location) {
        // Tab and printable ASCII pass; other control characters, 0x7f and anything above it do
        // not.
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return "- (Location not text)";
    }
    auto url = base::url::Url::parse(*location);
    if (!url) return fmt::format("- (Location not a URL: {})", url.error());
    return fmt::format("{}://{}", url->scheme(), url->host().empty() ? "-" : url->host());
}

// What a send that got no status comes to, by the client's kind of failure.
BeaconOutcome unanswered_outcome(const BeaconPlan& plan, const https::Ended& ended) {
    const std::string& error = ended.error;
    // The split is whether the server can have received the report. NotSent is for failures before
    // a request could go out, Unanswered for those where it may have arrived.
    switch (ended.fault) {
        case https::Fault::TimedOut:
            // The same timeout falls on either side: once connected, the request may have been
            // delivered; without a connection it cannot have been.
            if (ended.connected) {
                return Unanswered{fmt::format("connected, then no answer within the request's {} ms: {}",
                                              plan.request_limit.count(), error),
                                  true};
            }
            return NotSent{fmt::format("no connection within {} ms: {}", plan.connect_limit.count(), error)};
        case https::Fault::Unresolved: return NotSent{"no connection, the server's name not resolved: " + error};
        case https::Fault::NoConnection: return NotSent{"no connection: " + error};
        case https::Fault::NotBuilt: return NotSent{"the request not built: " + error};
        case https::Fault::Decoding: return Unanswered{"decode: " + error, false};
        // Any other failure is taken as possibly delivered, which claims the least.
        default: return Unanswered{"request: " + error, false};
    }
}

}  // namespace

// Makes one POST and turns its end into an outcome: a success or a refusal is a Status, a redirect
// is NotSent, and an exchange without a status is sorted by its fault.
BeaconOutcome send_beacon_once(const BeaconPlan& plan, const std::string& url) {
    // The report's address keeps the signalling address's scheme: plain
    // http for a development backend on this machine.
    auto client = https::Client::build({.connect_limit = plan.connect_limit,
                                        .total_limit = plan.request_limit,
                                        .plain_http = https::PlainHttp::ToThisMachine,
                                        .extra_ca_file = plan.extra_ca_file,
                                        .no_proxy = false,
                                        .connect_to = {}});
    if (!client) return NotSent{"the request not built: " + client.error()};
    auto address = base::url::Url::parse(url);
    if (!address) return NotSent{"the request not built: " + address.error()};
    https::Request request;
    request.method = https::Request::Method::Post;
    request.url = std::move(*address);
    request.user_agent = plan.user_agent;
    request.headers.emplace_back("Content-Type", "application/json");
    // A copy, so the plan's body is still there for the second way.
    request.body = std::make_shared<const std::string>(plan.body);

    std::optional<https::Head> head;
    std::string body;
    bool overflow = false;
    https::Hooks hooks;
    // Kept beyond the exchange because a redirect's Location is read only after perform has
    // returned.
    hooks.on_head = [&](const https::Head& h) {
        head = h;
        return https::Step::Go;
    };
    hooks.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        // A refusal's body is read up to 64 KiB; the rest is not waited for.
        if (body.size() + chunk.size() > 65'536) {
            overflow = true;
            return https::Step::Stop;
        }
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return https::Step::Go;
    };
    const https::Ended ended = client->perform(request, hooks);
    const unsigned status = ended.status;
    // Zero means that no status arrived. Once there is one, it decides the outcome, even if the
    // exchange broke off later.
    if (status == 0) return unanswered_outcome(plan, ended);
    // The body of a success is not looked at, so trouble reading it does not matter.
    if (status >= 200 && status <= 299) return Status{static_cast<std::uint16_t>(status), std::nullopt};
    if (status >= 300 && status <= 399) {
        std::string to = describe_location(head ? head->header("Location") : std::nullopt);
        HLOG_WARN(kTarget,
                  "start failure beacon: the address answered with a redirect, not followed (our server never sends "
                  "one: something is in the way)",
                  {"status", status}, {"to", to});
        // Being NotSent and not a Status, a redirect still lets the fallback be tried.
        return NotSent{fmt::format("a redirect ({}) to {}, not followed: our server never sends one", status, to)};
    }
    std::optional<std::string> code;
    // Our own Stop may also show up as a fault, so the overflow is kept apart and gets its own
    // message below.
    if (ended.fault != https::Fault::None && !overflow) {
        HLOG_DEBUG(kTarget, "start failure beacon: the refusal's body not read: " + ended.error, {"status", status});
    } else if (overflow) {
        HLOG_DEBUG(kTarget, "start failure beacon: the refusal's body not read: longer than 65536 bytes",
                   {"status", status});
    } else {
        // The code is an extra: a body that does not decode leaves it empty, and the refusal still
        // counts as a Status.
        auto parsed = base::json::from_str<ErrorBody>(body);
        if (!parsed) {
            HLOG_DEBUG(kTarget, "start failure beacon: the refusal's body has no error code: " + parsed.error().display(),
                       {"status", status}, {"bytes", body.size()});
        } else {
            code = parsed->error;
        }
    }
    return Status{static_cast<std::uint16_t>(status), code};
}

// The second way's outcome replaces the first one's. After an Unanswered first try the report may
// reach the server twice.
BeaconOutcome send_both_ways(const BeaconPlan& plan, const base::Clock& clock) {
    auto start = clock.now();
    BeaconOutcome first = send_beacon_once(plan, plan.first);
    // Any status ends it, a refusal too, because the server has then been reached.
    if (std::holds_alternative<Status>(first) || !plan.fallback) return first;
    // The Status branch is there only because visit needs one for each alternative; the return
    // above has already handled that case.
    std::string reason = std::visit(base::Overload{
                                        [](const NotSent& n) { return "not sent: " + n.why; },
                                        [](const Unanswered& u) { return "no answer, it may have arrived: " + u.why; },
                                        [](const Status&) { return std::string(); },
                                    },
                                    first);
    HLOG_WARN(kTarget, "start failure beacon: no answer this way (" + reason + "); once more the other way",
              {"url", plan.first}, {"fallback", *plan.fallback}, {"elapsed_ms", base::whole_ms(clock.now() - start)});
    BeaconOutcome second = send_beacon_once(plan, *plan.fallback);
    HLOG_DEBUG(kTarget, "start failure beacon: the other way's answer", {"answer", outcome_text(second)},
               {"elapsed_ms", base::whole_ms(clock.now() - start)});
    return second;
}

// Runs on the beacon's thread and owns the plan, so the promise lives until the outcome is set.
void send_start_failure_beacon(BeaconPlan plan, const base::Clock& clock) {
    auto start = clock.now();
    BeaconOutcome outcome = send_both_ways(plan, clock);
    // Covers both ways together. The time since the plan's start, logged below, also includes the
    // preparation.
    std::uint64_t elapsed = base::whole_ms(clock.now() - start);
    // Logged before the outcome is moved into the promise, which leaves nothing to print.
    HLOG_DEBUG(kTarget, "start failure beacon: the request ended", {"answer", outcome_text(outcome)},
               {"elapsed_ms", elapsed}, {"since_start_ms", base::whole_ms(clock.now() - plan.started)});
    try {
        // This throws if the promise already has a result or no shared state. A waiter that has
        // gone away does not make it throw.
        plan.outcome.set_value(OutcomeMessage{std::move(outcome), elapsed});
    } catch (const std::future_error&) {
    }
}

// Takes the outcome if it is there, else waits no longer than the grace, then logs one closing
// line. It consumes the handle and does not join the thread.
void wait_beacon_grace(BeaconInFlight in_flight, const base::Clock& clock) {
    auto& future = in_flight.outcome;
    std::optional<OutcomeMessage> message;
    // May run only once, as get leaves the future without a state.
    auto take = [&]() -> bool {
        try {
            message = future.get();
        } catch (const std::future_error&) {
            // If the thread drops the promise without a result, get throws; that becomes an
            // Unanswered with 0 ms, since no time was reported.
            message.emplace(OutcomeMessage{Unanswered{"its thread ended without an answer", false}, 0});
        }
        return true;
    };
    // A wait of zero only asks whether the result is there and does not block.
    if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        HLOG_DEBUG(kTarget, "start failure beacon: its request ended while the message box was open",
                   {"since_start_ms", base::whole_ms(clock.now() - in_flight.started)});
        take();
    } else {
        HLOG_DEBUG(kTarget, "start failure beacon: still on its way when the message box closed; waiting at most the "
                            "grace before the exit",
                   {"since_start_ms", base::whole_ms(clock.now() - in_flight.started)}, {"grace_ms", in_flight.grace.count()},
                   {"request_timeout_ms", in_flight.request_limit.count()});
        if (future.wait_for(in_flight.grace) != std::future_status::ready) {
            HLOG_WARN(kTarget, "start failure beacon still in flight at exit: abandoned; it may have arrived",
                      {"since_start_ms", base::whole_ms(clock.now() - in_flight.started)}, {"grace_ms", in_flight.grace.count()});
            // Leaving here does not block: the future of a promise does not wait in its
            // destructor. The thread may go on until the process ends.
            return;
        }
        take();
    }
    // Both paths that come this far have called take, which always fills the message.
    std::uint64_t elapsed = message->elapsed_ms;
    std::visit(base::Overload{
                   [&](const Status& s) {
                       // A 2xx is a success. A 429 is logged at the same level, since the report
                       // did arrive, and any other status is a warning.
                       if (s.status >= 200 && s.status <= 299) {
                           HLOG_INFO(kTarget, "start failure beacon sent", {"status", s.status}, {"elapsed_ms", elapsed});
                       } else if (s.status == 429) {
                           HLOG_INFO(kTarget, "start failure beacon sent, but over the server's budget: not stored",
                                     {"status", s.status}, {"code", s.code.value_or("-")}, {"elapsed_ms", elapsed});
                       } else {
                           HLOG_WARN(kTarget, "start failure beacon sent, but the server refused it", {"status", s.status},
                                     {"code", s.code.value_or("-")}, {"elapsed_ms", elapsed});
                       }
                   },
                   [&](const NotSent& n) {
                       HLOG_WARN(kTarget, "start failure beacon not sent: " + n.why, {"elapsed_ms", elapsed});
                   },
                   [&](const Unanswered& u) {
                       // Set only for a timeout after connecting; decoding errors, other request
                       // failures and a thread without a result take the other branch.
                       if (u.timed_out) {
                           HLOG_WARN(kTarget, "start failure beacon got no answer in time; it may have arrived: " + u.why,
                                     {"elapsed_ms", elapsed});
                       } else {
                           HLOG_WARN(kTarget, "start failure beacon got no answer; it may have arrived: " + u.why,
                                     {"elapsed_ms", elapsed});
                       }
                   },
               },
               message->outcome);
}

}  // namespace halvern::app::start_failure

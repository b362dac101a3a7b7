/*
 * Fetches a release's executable into memory and returns it only after a check job has accepted
 * the bytes. download_update walks the addresses and runs one_attempt for each, which makes the
 * refusals that need no request, drives one HTTP exchange and awaits the check. The exchange's
 * hooks share the attempt's locals: they fill the buffer, and when they stop the exchange they
 * leave the reason in `ended`, to be read once it returns. The error kind steers the loop: a
 * Failed outcome moves on to the next address, the other kinds end the download.
 */
#include "app/src/updater/fetch/download.hpp"

#include <variant>

#include <fmt/format.h>

#include "app/src/updater/fetch/address_rules.hpp"
#include "app/src/updater/fetch/content_length.hpp"
#include "app/src/updater/fetch/http_client.hpp"
#include "app/src/updater/fetch/log_target.hpp"
#include "app/src/updater/fetch/minisign.hpp"
#include "app/src/updater/fetch/text_cut.hpp"
#include "app/src/updater/fetch/update_key.hpp"
#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/large_buffer.hpp"

namespace halvern::app::updater::fetch {

namespace rt = base::rt;

namespace {

// This build does not trust the test signing key.
constexpr bool kTestKey = false;
constexpr std::string_view kLimitFrom = "manifest size";

// Rejected and NotAccepted both end download_update's loop; an error that should let another
// address be tried has to come from transfer_failure instead.
DownloadError rejected(std::string text) { return {DownloadError::Kind::Rejected, std::move(text)}; }
DownloadError not_accepted(std::string text) { return {DownloadError::Kind::NotAccepted, std::move(text)}; }

// The signature's key id text, from the manifest's signature field: 16
// upper-case hex digits, or why the field is not a minisign signature.
std::expected<std::string, std::string> signature_key_id(const std::string& signature) {
    auto text = decode_base64_text("the signature", signature);
    if (!text) return std::unexpected(text.error());
    std::string_view rest = *text;
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::unexpected(std::string("the signature has no signature line"));
    rest.remove_prefix(nl + 1);
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto bytes = base::base64_decode(i18n::trim_unicode(line));
    if (!bytes) return std::unexpected(fmt::format("the signature line is not base64: {}", base::describe(bytes.error())));
    // Checked before the span below, which does no bounds check of its own. A minisign signature
    // is 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all, so the id is bytes 2 to
    // 9.
    if (bytes->size() != 74) {
        return std::unexpected(fmt::format("the signature line is {} bytes, not a minisign signature", bytes->size()));
    }
    return key_id_text(std::span<const std::uint8_t, 8>(bytes->data() + 2, 8));
}

struct Transferred {
    std::vector<std::uint8_t> bytes;
};
using AttemptOutcome = std::variant<DownloadedUpdate, DownloadError>;

// One attempt at one address; `Failed` only for a transfer failure.
rt::Awaitable<AttemptOutcome> one_attempt(const FetchSettings& settings, const UpdateOffer& offer, const Url& address,
                                          const std::string& key_text, const ProgressSink& progress,
                                          const DownloadRun& run) {
    // Refusals before any byte is requested.
    auto version = version::parse_semver(offer.version_text);
    if (!version) co_return rejected(fmt::format("version {}: {}", shown_text(offer.version_text, 64),
                                                 shown_text(version.error(), 120)));
    const std::string shown_version = version::version_text(*version);
    auto not_downloading = [&](std::string text) {
        HLOG_DEBUG(kTarget, "update: not downloading, " + text, {"version", shown_version});
        return rejected(std::move(text));
    };
    if (i18n::trim_unicode(key_text).empty()) {
        HLOG_WARN(kTarget, "update: no signature key given; not downloading", {"version", shown_version});
        co_return rejected("signature: no signature key");
    }
    if (!offer.integrity) co_return not_downloading(offer.integrity.error());
    const ExeIntegrity integrity = *offer.integrity;
    // This size becomes the download limit and may set how much memory is reserved, so it is held
    // against the ceiling first. A size equal to the ceiling passes.
    if (integrity.size > settings.ceiling) {
        std::string text = fmt::format("the manifest announces {} bytes, more than any release may weigh ({})",
                                       integrity.size, settings.ceiling);
        HLOG_DEBUG(kTarget, "update: not downloading, " + text, {"version", shown_version}, {"ceiling", settings.ceiling});
        co_return rejected(std::move(text));
    }
    const std::uint64_t limit = integrity.size;
    // Covers the starting address alone; the same function is given to build_update_client, which
    // applies it to redirect targets.
    if (auto refusal = check_exe_address(address, settings)) co_return not_downloading(*refusal);
    std::string key_id;
    auto key = parse_update_public_key(key_text);
    if (auto* refusal = std::get_if<UpdateKeyRefusal>(&key)) {
        HLOG_DEBUG(kTarget, "update: not downloading, the key: " + refusal->text, {"version", shown_version});
        co_return rejected("signature: the key: " + refusal->text);
    }
    if (auto* usable = std::get_if<UpdateKey>(&key)) key_id = usable->key_id;
    auto signed_by = signature_key_id(offer.signature);
    if (!signed_by) {
        HLOG_DEBUG(kTarget, "update: not downloading, " + signed_by.error(), {"version", shown_version});
        co_return rejected("signature: " + signed_by.error());
    }
    // Compares key ids only, which spares a download the update key could not verify. A match
    // proves nothing about the bytes: the id is read straight from the signature text, and
    // verification is left to the check job.
    if (*signed_by != key_id) {
        HLOG_DEBUG(kTarget, "update: not downloading, the signature is by another key", {"version", shown_version},
                   {"signed_by", *signed_by}, {"key_id", key_id}, {"key_file", kKeyFileName}, {"test_key", kTestKey});
        co_return rejected(fmt::format("signature: made with key {}, not {}'s {}", *signed_by, kKeyFileName, key_id));
    }
    HLOG_DEBUG(kTarget, fmt::format("update: the signature names {}'s key", kKeyFileName), {"key_id", key_id},
               {"key_file", kKeyFileName});
    HLOG_INFO(kTarget, "update: downloading", {"version", shown_version}, {"url", address.href()},
              {"size", integrity.size});
    HLOG_DEBUG(kTarget, "update: the download's byte limit", {"limit", limit}, {"limit_from", kLimitFrom},
               {"ceiling", settings.ceiling});

    // The transfer.
    const base::Instant download_start = base::system_clock().now();
    // Next percentage to log: 25, 50, 75, then 100, which turns the logging off. It moves one step
    // per logged chunk: if the first chunk lands at 60 %, that is logged and the mark becomes 50,
    // so the next chunk logs again.
    std::uint64_t next_mark = 25;
    std::optional<std::uint64_t> announced;
    std::vector<std::uint8_t> buffer;
    bool answered = false;
    // Set by a hook that stops the exchange. `get` reports such a stop as a success, so the reason
    // has to be carried here.
    std::optional<DownloadError> ended;
    auto transfer_failure = [&](const std::string& text) {
        return DownloadError{DownloadError::Kind::Failed,
                             fmt::format("{} (after {} bytes, {} ms)", text, buffer.size(), base::whole_ms(base::system_clock().now() - download_start))};
    };
    // `received` counts the chunk that went over, the buffer does not. With a limit of 1000, 900
    // bytes kept and a chunk of 200, the text says 1100 received and 900 buffered. The hook must
    // still return Stop itself.
    auto cut = [&](std::uint64_t received) {
        HLOG_DEBUG(kTarget, "update: download cut, over its byte limit", {"version", shown_version},
                   {"received", received}, {"buffered", buffer.size()}, {"limit", limit}, {"limit_from", kLimitFrom},
                   {"content_length", announced ? std::to_string(*announced) : std::string("-")},
                   {"elapsed_ms", base::whole_ms(base::system_clock().now() - download_start)});
        ended = rejected(fmt::format(
            "the server sent more than the {} bytes allowed ({}): {} received, {} buffered in all, {} announced", limit,
            kLimitFrom, received, buffer.size(), announced ? std::to_string(*announced) : std::string("none")));
    };
    // After each kept chunk: the caller's sink, and a log line at 25, 50
    // and 75 %.
    auto report_download_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        progress(received, total);
        if (total && *total != 0) {
            std::uint64_t percent = received >= *total ? 100 : received * 100 / *total;
            if (percent >= next_mark && next_mark < 100) {
                HLOG_DEBUG(kTarget, "update: downloading", {"received", received}, {"total", *total},
                           {"percent", percent});
                next_mark += 25;
            }
        }
    };

    auto client = build_update_client(settings, run.total_timeout, "the exe's", check_exe_address);
    if (!client) co_return transfer_failure(client.error().display());

    ExchangeHooks hooks;
    hooks.on_head = [&](const ResponseHead& head) {
        answered = true;
        // A status outside 200 to 299 is a transfer failure, not a refusal, so a 404 here still
        // lets the next address be tried.
        if (head.status < 200 || head.status > 299) {
            ended = transfer_failure(fmt::format("Download request failed with status: {}", head.status_text));
            return BodyStep::Stop;
        }
        announced = announced_length(head.content_length);
        if (announced && *announced > limit) {
            cut(0);
            return BodyStep::Stop;
        }
        // Without an announced length the whole limit is reserved, and on_chunk never lets the
        // buffer pass it, so appending does not reallocate. The advice comes after, as it needs
        // the address of the allocation.
        buffer.reserve(static_cast<std::size_t>(announced ? *announced : limit));
        platform::advise_large_buffer(buffer.data(), buffer.capacity());
        return BodyStep::Go;
    };
    hooks.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        // Tested before the copy, so the buffer never holds more than the limit, even when no
        // length was announced. A total equal to the limit is kept.
        if (buffer.size() + chunk.size() > limit) {
            cut(buffer.size() + chunk.size());
            return BodyStep::Stop;
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        report_download_progress(buffer.size(), announced);
        return BodyStep::Go;
    };
    std::string user_agent = offer.user_agent;
    std::string accept = "application/octet-stream";
    // The hooks are moved in but refer to this coroutine's locals, which stay valid because the
    // frame lives on while the exchange is awaited.
    auto exchange = co_await client->get(address, std::move(user_agent), std::move(accept), std::move(hooks));
    if (!exchange) co_return transfer_failure(exchange.error().display());
    // Must come before the size test: a stopped exchange leaves a short buffer, which would
    // otherwise be reported as NotAccepted and hide the real reason.
    if (ended) co_return std::move(*ended);
    (void)answered;

    // A mismatch here can only be a short body, since on_chunk refuses anything longer. The result
    // is NotAccepted, so the check is skipped and no further address is tried.
    if (buffer.size() < integrity.size) {
        HLOG_DEBUG(kTarget,
                   "update: the body ended short of the manifest's size; not verified, not held against the entry",
                   {"version", shown_version}, {"received", buffer.size()}, {"size", integrity.size},
                   {"elapsed_ms", base::whole_ms(base::system_clock().now() - download_start)});
        co_return not_accepted(
            fmt::format("the body ended after {} of the manifest's {} bytes", buffer.size(), integrity.size));
    }

    // The check of the bytes, on the blocking pool.
    HLOG_DEBUG(kTarget, "update: download complete; verifying the signature", {"bytes", buffer.size()});
    SignatureCheckInput input;
    input.bytes = std::move(buffer);
    input.signature = offer.signature;
    input.key_text = key_text;
    input.version_text = offer.version_text;
    input.sha256 = integrity.sha256;
    input.size = integrity.size;
    // Holds when run.check is empty, as in a default DownloadRun. Calling an empty std::function
    // would throw; this way the attempt ends as NotAccepted and the unchecked bytes are dropped.
    base::Result<SignatureVerdict> verdict = std::unexpected(base::Error("no check job was given"));
    if (run.check) verdict = co_await run.check(std::move(input));
    // There are two layers of failure: the outer one means the job did not finish and says nothing
    // about the bytes, the inner one below means the check refused them.
    if (!verdict) {
        std::string why = verdict.error().display();
        HLOG_ERROR(kTarget, fmt::format("update: the download's check did not finish: {}", why),
                   {"version", shown_version});
        co_return not_accepted(fmt::format("the download's check did not finish: {}", why));
    }
    if (!*verdict) co_return rejected(std::move(verdict->error()));
    HLOG_INFO(kTarget, "update: download accepted, size and SHA-256 as the manifest says", {"version", shown_version},
              {"sha256", (*verdict)->sha256}, {"size", integrity.size});
    co_return DownloadedUpdate{std::move((*verdict)->bytes), std::move((*verdict)->sha256), std::move(*version)};
}

}  // namespace

std::string DownloadError::display() const {
    switch (kind) {
        case Kind::Failed: return "download failed: " + text;
        case Kind::Rejected: return "download rejected: " + text;
        case Kind::NotAccepted: return "download not accepted: " + text;
    }
    return text;
}

// Returns nothing when the address may be used. The address is cut for the message only; the rule
// judges it in full.
std::optional<std::string> check_exe_address(const Url& url, const FetchSettings& settings) {
    auto refusal = https::address_rule(url, plain_http(settings));
    if (!refusal) return std::nullopt;
    std::string shown = cut_text(url.href(), 2048);
    if (*refusal == https::Refusal::PlainHttpHere) {
        return fmt::format("the exe's address {} is not https (plain http to this machine is for tests only)", shown);
    }
    return fmt::format("the exe's address {} is not https", shown);
}

// The returned job refers to the pool, so the pool must outlive it. The job object must itself
// stay alive until its awaitable has finished, because a lambda coroutine reaches its captures
// through the closure.
CheckJob check_on_blocking_pool(rt::BlockingPool& pool) {
    return [&pool](SignatureCheckInput input) -> rt::Awaitable<base::Result<SignatureVerdict>> {
        auto job = [input = std::move(input)]() mutable {
            return verify_update_signature(std::move(input.bytes), input.signature, input.key_text,
                                           input.version_text, input.sha256, input.size);
        };
        co_return co_await rt::spawn_blocking(pool, "verify the update's signature", std::move(job));
    };
}

// Tries the addresses one after another. With two of them, a timeout on the first leads to the
// second, while a short body on the first ends the call. Each attempt starts with an empty buffer,
// so the progress count can fall back between addresses.
rt::Awaitable<std::expected<DownloadedUpdate, DownloadError>> download_update(
    const FetchSettings& settings, const UpdateOffer& offer, const std::string& key_text,
    const std::vector<Url>& addresses, const ProgressSink& progress, const DownloadRun& run) {
    std::optional<std::string> last_failure;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const Url& address = addresses[i];
        const base::Instant attempt_start = base::system_clock().now();
        AttemptOutcome outcome = co_await one_attempt(settings, offer, address, key_text, progress, run);
        if (auto* done = std::get_if<DownloadedUpdate>(&outcome)) {
            if (i > 0) HLOG_INFO(kTarget, "update: the exe came the other way", {"url", address.href()}, {"tried", i + 1});
            co_return std::move(*done);
        }
        DownloadError& error = std::get<DownloadError>(outcome);
        if (error.kind != DownloadError::Kind::Failed) co_return std::unexpected(std::move(error));
        std::uint64_t elapsed = base::whole_ms(base::system_clock().now() - attempt_start);
        if (i + 1 < addresses.size()) {
            HLOG_WARN(kTarget,
                      fmt::format("update: the download did not get through this way ({}); trying the other", error.text),
                      {"url", address.href()}, {"next", addresses[i + 1].href()}, {"elapsed_ms", elapsed});
        } else {
            HLOG_DEBUG(kTarget, fmt::format("update: the download did not get through this way either ({})", error.text),
                       {"url", address.href()}, {"elapsed_ms", elapsed});
        }
        // Overwritten on each failure: the caller gets the last address's error, and the earlier
        // ones appear in the log alone.
        last_failure = fmt::format("{}: {}", address.href(), error.text);
    }
    // Empty here only when the address list was empty, since each pass of the loop either returns
    // or sets it.
    if (!last_failure) co_return std::unexpected(DownloadError{DownloadError::Kind::Failed, "no address to download from"});
    co_return std::unexpected(DownloadError{DownloadError::Kind::Failed, std::move(*last_failure)});
}

}  // namespace halvern::app::updater::fetch

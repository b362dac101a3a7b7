#pragma once
// The reports' side of the program's HTTPS client: one POST a call through
// the client's blocking face, on a blocking-pool thread, with a connect
// limit of 20 s and a total limit of 600 s; https only, http as well towards
// this machine. The client follows no redirect and never waits for "100
// Continue" (it would blur what was taken). The body goes in pieces of
// 65,536 bytes counted as the client pulls them; the answer's head is handed
// over once complete, its body read to 65,536 bytes at most. The caller may
// abort at any moment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/src/diagnostics/upload/outcome.hpp"
#include "app/src/ground/https_client/address_rule.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "base/url/url.hpp"

namespace halvern::app::diagnostics::upload {

// Reports go over https, or plain http to this machine (a development
// backend): the client's rule with this setting judges every address.
inline constexpr https::PlainHttp kPlainHttp = https::PlainHttp::ToThisMachine;

inline constexpr std::size_t kBodyPiece = 65'536;
inline constexpr std::size_t kAnswerBodyMax = 65'536;

// Shared by the request's body and the stall watch.
struct UploadProgress {
    std::uint64_t total = 0;
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> last_take_ms{0};
    base::Instant started{};
};

struct ClientSettings {
    std::string user_agent;
    std::chrono::milliseconds connect_limit{20'000};
    std::chrono::milliseconds total_limit{600'000};
    std::optional<std::string> extra_ca_file;  // trusted besides the system's (development builds)
};

// What one exchange hands back to the waiting side, in this order: the head
// (when one came), then the end.
struct AnswerHead {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};
enum class ErrorKind { Timeout, Connect, Body, Request };
struct ExchangeEnd {
    std::optional<ErrorKind> kind;  // none: the answer came whole
    std::string error;
    std::string body;
    bool body_too_long = false;
    bool aborted = false;
};
using ExchangeEvent = std::variant<AnswerHead, ExchangeEnd>;

struct ExchangeRequest {
    base::url::Url url;
    std::vector<std::pair<std::string, std::string>> headers;
    SharedBody body;
    std::shared_ptr<UploadProgress> progress;
    std::shared_ptr<std::atomic<bool>> abort;
    const base::Clock* clock = nullptr;
};

class ReportHttpClient {
public:
    ReportHttpClient(ClientSettings settings, base::rt::BlockingPool& pool, base::rt::Timers& timers)
        : settings_(std::move(settings)), pool_(&pool), timers_(&timers) {}

    // Starts the exchange on a pool thread; its events come on the returned
    // channel, which closes after the end. False when the pool takes no job.
    [[nodiscard]] std::optional<base::rt::Receiver<ExchangeEvent>> start(ExchangeRequest request) const;

    [[nodiscard]] base::rt::Timers& timers() const { return *timers_; }
    [[nodiscard]] const ClientSettings& settings() const { return settings_; }

private:
    ClientSettings settings_;
    base::rt::BlockingPool* pool_;
    base::rt::Timers* timers_;
};

// "HTTP client not built: {}" when the User-Agent holds a control character
// other than tab.
[[nodiscard]] std::expected<ReportHttpClient, std::string> build_report_client(ClientSettings settings,
                                                                                base::rt::BlockingPool& pool,
                                                                                base::rt::Timers& timers);

}  // namespace halvern::app::diagnostics::upload

#pragma once
// The stand-in of the backend's diagnostics endpoint, POST
// "/api/diagnostics/agent" on the signalling server's TLS port: it checks
// the six headers, the body's SHA-256, the metadata, the device's Ed25519
// signature over the rebuilt text (with the key the device presented; else
// 401 "unknown_device"), the signing time (± 5 min of its own clock, else
// 401 "clock_skew" with `x-halvern-server-time`) and that the nonce is
// fresh; a report that passes is kept (zip, headers, metadata) and answered
// 201 {"report_id", "bytes"}. Tests script the next answers one request at
// a time. Thread-safe: the server's thread serves, any thread scripts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvern::devbackend {

inline constexpr std::size_t kMaxReportBody = 32 * 1024 * 1024;
inline constexpr std::int64_t kReportClockWindowMs = 5 * 60 * 1000;

// One scripted answer, used by the next request.
struct ReportReply {
    enum class Kind {
        Answer,         // `status`, `headers` and `body` as given, after the body was read
        SlowAccept,     // the body is not read until `release_slow`, then checked as usual
        SilentEnd,      // the body is read, then the connection ends without an answer
        NoAnswer,       // the body is read, then nothing more is said until the client leaves
        EndlessAnswer,  // 201 and a body that never ends
    };
    Kind kind = Kind::Answer;
    unsigned status = 201;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct StoredReport {
    std::string report_id;
    std::string device_id;
    std::string zip;
    std::vector<std::pair<std::string, std::string>> headers;  // as they came, names in lower case
    nlohmann::json meta;
};

class ReportDesk {
public:
    // 413 for every body above `bytes` (none: no limit but the 32 MiB cap).
    void set_too_large_above(std::optional<std::uint64_t> bytes);
    // The server's clock runs this far from the machine's.
    void set_clock_offset(std::chrono::milliseconds offset);
    void push(ReportReply reply);
    void release_slow();
    // Where each stored report is also written (its zip and a JSON of its
    // headers and metadata), as the live program keeps them. A file
    // "next.json" there, when a request comes, is read and removed:
    // {"too_large_above": N or null, "clock_offset_ms": N, "replies":
    // [{"status", "headers": {…}, "body", "kind"}]} scripts the program from
    // outside ("kind": "silent_end" or "no_answer" for those ends; an
    // answer otherwise).
    void set_reports_dir(std::filesystem::path dir);

    [[nodiscard]] std::vector<StoredReport> stored() const;
    [[nodiscard]] int requests() const;
    // Blocks until `n` requests came (their headers read), at most `limit`.
    bool wait_requests(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool wait_stored(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // The server's side.
    [[nodiscard]] std::optional<ReportReply> next_reply();
    void note_request();
    // True once `release_slow` was called since the last true.
    [[nodiscard]] bool take_slow_release();
    [[nodiscard]] std::optional<std::uint64_t> too_large_above() const;
    [[nodiscard]] std::int64_t server_now_ms() const;
    // True when the nonce was not seen before.
    bool fresh_nonce(const std::string& nonce);
    std::string store(StoredReport report);

private:
    void take_control_file();  // with the lock held
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ReportReply> replies_;
    std::optional<std::uint64_t> too_large_above_;
    std::chrono::milliseconds offset_{0};
    bool slow_released_ = false;
    std::optional<std::filesystem::path> dir_;
    std::set<std::string> nonces_;
    std::vector<StoredReport> stored_;
    int requests_ = 0;
};

}  // namespace halvern::devbackend

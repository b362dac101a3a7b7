#pragma once
// The stand-in update server: HTTPS on 127.0.0.1 (Boost.Beast), its
// certificate from a test CA for both API hosts, a third host and
// 127.0.0.1, and a scripted answer per path: status and reason, Location,
// a true, absent or false Content-Length, a body (bytes, or N generated),
// a drip (N bytes every T), a stall or a close after N bytes, 204. It counts
// the requests and keeps the headers it saw. Tests route the service's hosts
// to it (curl's CONNECT_TO) and trust its CA.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern::devbackend {

// The third host the certificate names (neither API host).
inline constexpr const char* kOtherUpdateHost = "downloads.example.test";

struct UpdateAnswer {
    unsigned status = 200;
    std::string reason;  // empty: the status's standard phrase
    std::optional<std::string> location;
    enum class Length { True, Absent, Given };
    // True: the body's length; Absent: none (the body ends with the
    // connection); Given: `length_value` as it is.
    Length length = Length::True;
    std::string length_value;
    std::string body;
    // More than 0: that many bytes of `generated_bytes` in place of `body`.
    std::uint64_t generated = 0;
    // More than 0: the body goes out `drip_bytes` at a time, one piece every
    // `drip_every`.
    std::size_t drip_bytes = 0;
    std::chrono::milliseconds drip_every{0};
    // Not empty: the body's first pieces have these sizes, one every
    // `drip_every`; the rest follows as above.
    std::vector<std::size_t> pieces;
    // The head goes out, then nothing until the server stops.
    bool stall_after_headers = false;
    // The connection closes after this many body bytes.
    std::optional<std::uint64_t> close_after;
};

// A redirect answer.
[[nodiscard]] UpdateAnswer redirect_to(std::string location, unsigned status = 302);

// The body of `generated = n`: a fixed pattern, the same every run.
[[nodiscard]] std::vector<std::uint8_t> generated_bytes(std::uint64_t n);

struct UpdateServerOptions {
    std::uint16_t port = 0;  // 0: a free one
    // The certificate's names; empty: both API hosts, `kOtherUpdateHost`
    // and IP:127.0.0.1.
    std::vector<std::string> names;
};

class UpdateServer {
public:
    explicit UpdateServer(UpdateServerOptions options = {});
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "https://127.0.0.1:PORT/".
    [[nodiscard]] std::string url() const;
    [[nodiscard]] const std::string& ca_pem() const;
    void write_ca(const std::string& path) const;

    // The answer for requests of `path` (the request target without its
    // query); a path without one answers 404.
    void set(const std::string& path, UpdateAnswer answer);
    // Requests of `path`, and of every path.
    [[nodiscard]] std::size_t requests(const std::string& path) const;
    [[nodiscard]] std::size_t requests() const;
    // The headers of each request of `path`, in order (names lower-cased).
    [[nodiscard]] std::vector<std::map<std::string, std::string>> headers_seen(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::devbackend

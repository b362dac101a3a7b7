// The report over https: a certificate the system does not know is trusted
// only through the extra CA file; without it the handshake fails, which is
// "no connection".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/src/supervision/start_failure/beacon.hpp"
#include "app/src/supervision/start_failure/tests/loopback.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::start_failure {
namespace {

class TlsServer {
public:
    TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key, int accepts) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        fd_ = testing::listen_loopback(&port_);
        thread_ = std::thread([this, accepts] {
            for (int i = 0; i < accepts; ++i) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) == 1) {
                    char buf[4096];
                    (void)SSL_read(ssl, buf, sizeof buf);
                    const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    SSL_write(ssl, answer, static_cast<int>(std::strlen(answer)));
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                ::close(c);
            }
        });
    }
    ~TlsServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/agent/start-failure"; }

private:
    SSL_CTX* ctx_;
    int fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(BeaconTls, TheExtraCaIsTrustedAndAFailedHandshakeIsNoConnection) {
    platform::TempDir dir;
    auto cert = dir.path() / "cert.pem";
    auto key = dir.path() / "key.pem";
    std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost"
                       " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                       key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the openssl command cannot make a certificate";
    TlsServer server(cert, key, 2);
    BeaconPlan plan;
    plan.first = server.url();
    plan.body = "{}";
    plan.extra_ca_file = cert.string();
    EXPECT_EQ(outcome_text(send_beacon_once(plan, plan.first)), "Status { status: 200, code: None }");
    plan.extra_ca_file.reset();
    auto refused = send_beacon_once(plan, plan.first);
    auto* not_sent = std::get_if<NotSent>(&refused);
    ASSERT_TRUE(not_sent) << outcome_text(refused);
    EXPECT_TRUE(not_sent->why.starts_with("no connection: ")) << not_sent->why;
}

}  // namespace
}  // namespace halvern::app::start_failure

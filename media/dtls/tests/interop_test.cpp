// Our connection against the openssl command line (s_server and s_client)
// over real UDP on 127.0.0.1: both roles, the exported SRTP keying
// material equal on both sides, application data, close_notify. The
// connection stays sans-IO: the test carries its datagrams between the
// socket and the connection and drives it with the steady clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "media/dtls/tests/pem_cert.hpp"

// posix_spawnp takes the child's environment as an argument; handing over our own lets openssl see
// the settings it would have in a shell.
extern char** environ;

namespace pelago::dtls {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Zero only when the shell found the command and it exited with success; the redirection keeps the
// probe out of the test log.
bool have_openssl() { return std::system("openssl version > /dev/null 2>&1") == 0; }

// A scratch folder of the test's own that files are written into.
class TempDir {
public:
    // The stream is a temporary, closed at the end of its statement, so the text has left its
    // buffer before the path goes to another process.
    std::string write(const std::string& name, const std::string& text) const {
        auto p = made_.path() / name;
        std::ofstream(p) << text;
        return p.string();
    }

private:
    halvern::base::testing::TempDir made_{"pelago-dtls"};
};

// One openssl process we started, with its stdin and its merged
// stdout/stderr on pipes.
class OpensslProcess {
public:
    // Starts the process at once. When a pipe or the spawn fails, pid_ stays or becomes -1, so
    // running() is what a test must check before it goes on.
    explicit OpensslProcess(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        // Were the child left holding the write end of its own stdin, our close_stdin() would not
        // give it an end of file.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("openssl"));
        // These pointers lead into the strings of args, which outlive the spawn call; the cast is
        // only there because the argv type wants plain char*.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The call returns an error number and leaves the pid unspecified on failure, hence the
        // explicit -1.
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies of these two ends; we keep just the one that writes its
        // stdin and the one that reads its output.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        // Lets output() take what is there and return at once, so a silent process does not stall
        // the handshake being pumped on the same thread.
        fcntl(stdout_, F_SETFL, O_NONBLOCK);
    }
    // Ends the process and reaps it, waiting until it is gone. The check on pid_ matters: kill()
    // with -1 would signal every process we are allowed to signal.
    ~OpensslProcess() {
        close_stdin();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }

    // Tells that the spawn worked, not that the process is still alive: pid_ keeps its value after
    // the child exits.
    [[nodiscard]] bool running() const { return pid_ > 0; }
    void send(const std::string& text) const {
        if (stdin_ >= 0) static_cast<void>(::write(stdin_, text.data(), text.size()));
    }
    // Gives the child an end of file once it has read what was sent. The -1 turns a later send()
    // into a no-op and lets the destructor call this again.
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    // Everything it printed so far.
    const std::string& output() {
        // Reads until the pipe is empty or its writers are gone, both seen as n <= 0. The text
        // accumulates, so a message split over two reads is still found whole. Callers get a
        // reference to the same string, which the next call may extend.
        char buf[4096];
        for (;;) {
            ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return output_;
    }
    // Searches from the beginning on each call, so a text seen once stays found.
    [[nodiscard]] bool printed(const std::string& text) { return output().find(text) != std::string::npos; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
};

// A loopback UDP socket with one peer, which is either set by port or learned from the first
// datagram received.
class UdpSocket {
public:
    // The port is left at zero so that the kernel picks a free one; port() reads it back.
    UdpSocket() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~UdpSocket() { close(fd_); }

    [[nodiscard]] int port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    // Also ends the learning in receive(): from here on replies go to this port, whoever sends.
    void set_peer_port(int port) {
        peer_ = sockaddr_in{};
        peer_.sin_family = AF_INET;
        peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer_.sin_port = htons(static_cast<std::uint16_t>(port));
        has_peer_ = true;
    }
    // Without a peer the datagram is dropped. A server is in that state until the first datagram
    // from its client has come in.
    void send(std::span<const std::uint8_t> d) const {
        if (has_peer_) sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    }
    // Waits up to `wait` for one datagram; learns the sender as the peer.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait) {
        // No value stands for a timeout, a socket error or a sender outside loopback alike; the
        // caller simply tries again. An empty datagram is a result, an empty vector.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return std::nullopt;
        if (!has_peer_) set_peer_port(ntohs(from.sin_port));
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

private:
    int fd_ = -1;
    sockaddr_in peer_{};
    bool has_peer_ = false;
};

// Our side: the connection, its socket and what it reported.
struct Ours {
    explicit Ours(DtlsConnection c) : conn(std::move(c)) {}
    DtlsConnection conn;
    UdpSocket socket;
    std::optional<KeyingMaterial> keys;
    std::vector<std::uint8_t> peer_cert;
    // Application data is appended across events, so a search in it does not depend on how the
    // peer split its records.
    std::string received;
    bool connected = false;
    bool peer_closed = false;
    // The latest failure. Nothing clears it, so a test can check it after pump() has returned.
    std::optional<DtlsImplError> error;
    // The deadline the connection last gave; not_happening() stands for no deadline.
    Instant timeout = not_happening();

    // Moves all that the connection has ready: events into the fields above, datagrams onto the
    // socket, then the new deadline. The connection sends nothing itself, so this has to follow
    // each call that changes it.
    void drain() {
        while (auto e = conn.poll_event()) {
            if (auto* c = std::get_if<event::PeerCertificate>(&*e)) {
                peer_cert = c->der;
            } else if (auto* k = std::get_if<event::SrtpKeying>(&*e)) {
                keys = k->material;
            } else if (std::holds_alternative<event::HandshakeComplete>(*e)) {
                connected = true;
            } else if (auto* a = std::get_if<event::ApplicationData>(&*e)) {
                received.append(a->bytes.begin(), a->bytes.end());
            } else if (std::holds_alternative<event::PeerClosed>(*e)) {
                peer_closed = true;
            }
        }
        // One buffer serves all datagrams: each is sent before the next poll writes over it.
        std::array<std::uint8_t, kDtlsOutputBufferSize> buf{};
        while (auto d = conn.poll_transmit(Clock::now(), buf)) {
            if (!*d) break;
            socket.send(**d);
        }
        // Read last, so that it takes in whatever the polling above changed.
        timeout = conn.poll_timeout().value_or(not_happening());
    }

    // Carries datagrams and timers until `done` or five seconds.
    bool pump(const std::function<bool()>& done) {
        // True as soon as done() holds, even before any waiting; false once five seconds have
        // passed. The drain() ahead of the loop sends what an earlier call left queued, without
        // which both sides could wait for each other.
        const auto end = Clock::now() + 5s;
        drain();
        while (!done()) {
            if (Clock::now() >= end) return false;
            // A deadline 7 ms away gives a wait of 7 ms, one already past gives 0, and one a
            // second away is cut to 20 ms. The cap makes done() run again even when no datagram
            // comes, as it must when it looks at what the process printed.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::clamp<Clock::duration>(timeout - Clock::now(), 0ms, 20ms));
            if (auto d = socket.receive(wait)) {
                // An error does not end the loop: drain() still sends what the connection queued,
                // and a test may be waiting for just this error.
                if (auto r = conn.handle_receive(Clock::now(), *d); !r) error = r.error();
            }
            // Checked on every round, datagram or not, so steady traffic cannot hold back a due
            // timer.
            if (Clock::now() >= timeout) {
                if (auto r = conn.handle_timeout(Clock::now()); !r) error = r.error();
            }
            drain();
        }
        return true;
    }
};

// Two capital digits a byte with no separators, the form the tool prints, so the two can be
// compared as strings: 0x3f gives "3F".
std::string hex_upper(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// The keying material the openssl tool printed (-keymatexport).
std::string printed_keying_material(const std::string& output) {
    // An empty string means the line has not been printed yet, which the tests use as their
    // condition to go on pumping.
    std::smatch m;
    static const std::regex re("Keying material: ([0-9A-F]+)");
    return std::regex_search(output, m, re) ? m[1].str() : std::string();
}

// Gives each test its own provider, folder and peer certificate. Processes are locals of the test
// body, so they end before the files they were pointed at go out of scope.
class OpensslInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the file paths left empty here are
        // not used.
        if (!have_openssl()) GTEST_SKIP() << "the openssl command is not installed";
        cert_file = dir.write("peer.pem", peer.cert_pem);
        key_file = dir.write("peer.key", peer.key_pem);
    }

    // Each call makes a new certificate and starts the connection in the given role. The check is
    // an EXPECT because ASSERT needs a function that returns void.
    Ours make_ours(DtlsRole role) {
        Ours ours(provider.new_dtls(provider.generate_certificate().value(), Clock::now()).value());
        EXPECT_TRUE(ours.conn.start(role, Clock::now()).has_value());
        return ours;
    }

    // With a single profile on offer the negotiation has one possible outcome. The label is the
    // one DTLS-SRTP defines, and 56 is two 16-byte keys plus two 12-byte salts. Callers put the
    // subcommand in front, where openssl expects it.
    std::vector<std::string> srtp_args() {
        return {"-dtls1_2", "-use_srtp", "SRTP_AEAD_AES_128_GCM", "-keymatexport", "EXTRACTOR-dtls_srtp",
                "-keymatexportlen", "56"};
    }

    CryptoProvider provider{halvern::base::system_random(), halvern::base::system_clock()};
    TempDir dir;
    testing::PemCert peer = testing::make_pem_cert("openssl peer");
    std::string cert_file;
    std::string key_file;
};

TEST_F(OpensslInterop, OurClientAgainstSServer) {
    auto args = srtp_args();
    args.insert(args.begin(), "s_server");
    // Port 0 lets the kernel choose. The -verify option makes s_server ask for our certificate,
    // with 1 as the chain depth.
    for (const std::string& a : {std::string("-accept"), std::string("127.0.0.1:0"), std::string("-cert"),
                                 cert_file, std::string("-key"), key_file, std::string("-verify"), std::string("1")}) {
        args.push_back(a);
    }
    OpensslProcess server(args);
    ASSERT_TRUE(server.running());
    Ours ours = make_ours(DtlsRole::Client);

    // s_server prints the port it took.
    std::smatch m;
    static const std::regex accept_re("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    const auto end = Clock::now() + 5s;
    // Nothing has been sent yet, so receive() serves as a 10 ms pause between looks at the output.
    while (!std::regex_search(server.output(), m, accept_re) && Clock::now() < end) {
        ours.socket.receive(10ms);
    }
    ASSERT_FALSE(m.empty()) << server.output();
    // The match points into the stored output, so the port is copied out before output() is called
    // again.
    ours.socket.set_peer_port(std::stoi(m[1].str()));

    // A DTLS client speaks first, so no datagram from the peer can set things going; an empty
    // input is handed in instead, after the peer port is known.
    ASSERT_TRUE(ours.conn.handle_receive(Clock::now(), {}).has_value());
    ASSERT_TRUE(ours.pump([&] { return ours.connected; })) << server.output();
    EXPECT_FALSE(ours.error) << ours.error->text();

    // It was s_server's certificate, and the exported bytes are equal.
    EXPECT_TRUE(fingerprint_matches(provider.sha256_fingerprint(peer.der), ours.peer_cert));
    ASSERT_TRUE(ours.keys.has_value());
    EXPECT_EQ(ours.keys->profile(), SrtpProfile::AeadAes128Gcm);
    // The tool may print its line after our side has already connected, so the comparison waits
    // for it.
    ASSERT_TRUE(ours.pump([&] { return !printed_keying_material(server.output()).empty(); }));
    EXPECT_EQ(printed_keying_material(server.output()), hex_upper(ours.keys->bytes()));

    // Data both ways: ours appears on its stdout, its stdin reaches us.
    ASSERT_TRUE(ours.conn.write(std::vector<std::uint8_t>{'h', 'i', '\n'}).has_value());
    ours.drain();
    ASSERT_TRUE(ours.pump([&] { return server.printed("hi\n"); })) << server.output();
    server.send("hello pelago\n");
    ASSERT_TRUE(ours.pump([&] { return ours.received.find("hello pelago") != std::string::npos; }));

    // Our close_notify ends its connection; its own close_notify reaches us.
    ASSERT_TRUE(ours.conn.close().has_value());
    // Both conditions stay true once met, so it does not matter which comes first.
    ASSERT_TRUE(ours.pump([&] { return server.printed("DONE") && ours.peer_closed; })) << server.output();
    EXPECT_TRUE(ours.conn.is_closed());
}

TEST_F(OpensslInterop, SClientAgainstOurServer) {
    // Our socket is bound before s_client starts: its port can go on the command line, and a first
    // datagram sent before pump() runs waits in the socket. The peer's port is learned from that
    // datagram.
    Ours ours = make_ours(DtlsRole::Server);
    auto args = srtp_args();
    args.insert(args.begin(), "s_client");
    const std::string address = "127.0.0.1:" + std::to_string(ours.socket.port());
    for (const std::string& a : {std::string("-connect"), address, std::string("-cert"), cert_file,
                                 std::string("-key"), key_file}) {
        args.push_back(a);
    }
    OpensslProcess client(args);
    ASSERT_TRUE(client.running());

    ASSERT_TRUE(ours.pump([&] { return ours.connected; })) << client.output();
    EXPECT_FALSE(ours.error) << ours.error->text();
    ASSERT_TRUE(ours.keys.has_value());
    EXPECT_EQ(ours.keys->profile(), SrtpProfile::AeadAes128Gcm);
    ASSERT_TRUE(ours.pump([&] { return !printed_keying_material(client.output()).empty(); }));
    EXPECT_EQ(printed_keying_material(client.output()), hex_upper(ours.keys->bytes()));

    client.send("hello pelago\n");
    ASSERT_TRUE(ours.pump([&] { return ours.received.find("hello pelago") != std::string::npos; }));

    // End of its input: s_client sends close_notify; we answer with ours.
    client.close_stdin();
    ASSERT_TRUE(ours.pump([&] { return ours.peer_closed; })) << client.output();
    ASSERT_TRUE(ours.conn.close().has_value());
    // No reply is awaited any more, so one drain() is enough to send our close_notify.
    ours.drain();
    EXPECT_TRUE(ours.conn.is_closed());
}

TEST_F(OpensslInterop, ClientWithoutCertificateIsRefused) {
    // Nothing to hold the SDP fingerprint to: the handshake must fail.
    Ours ours = make_ours(DtlsRole::Server);
    // Same arguments as in the test above, less -cert and -key.
    auto args = srtp_args();
    args.insert(args.begin(), "s_client");
    args.push_back("-connect");
    args.push_back("127.0.0.1:" + std::to_string(ours.socket.port()));
    OpensslProcess client(args);
    ASSERT_TRUE(client.running());
    // Waits for the failure itself, not for a timeout: the refusal must come back as an error from
    // the connection.
    ASSERT_TRUE(ours.pump([&] { return ours.error.has_value(); })) << client.output();
    EXPECT_FALSE(ours.connected);
    // Keys must not be handed out on the way to a handshake that then fails.
    EXPECT_FALSE(ours.keys.has_value());
    // The words are OpenSSL's own reason text; checking them rules out a handshake that failed for
    // some other cause.
    EXPECT_NE(ours.error->text().find("peer did not return a certificate"), std::string::npos) << ours.error->text();
}

}  // namespace
}  // namespace pelago::dtls

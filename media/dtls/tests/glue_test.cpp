// The session-side steps over a connection (`dtls_write`,
// `ignore_early_dtls`) and the error values they give.
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/dtls/glue.hpp"
#include "media/dtls/tests/dtls_pair.hpp"

namespace pelago::dtls {
namespace {

// Builds DtlsError values by hand to pin their texts and causes, then meets such errors again
// through live connections. The first test needs no connection; the others take a DtlsPair, whose
// two connections begin unstarted, and step it by hand so that each call finds a known state. What
// a side sends reaches its peer only after a drain has filled the outbox and deliver, or the test
// itself, has passed it on.
TEST(DtlsErrors, TextAndDebugForms) {
    struct Row {
        const char* name;
        DtlsError error;
        std::string text;
        std::string debug;
    };
    const IoError would_block = would_block_error();
    const Row rows[] = {
        {"would-block shows only the I/O error", DtlsError::io(would_block), would_block.display(),
         "Io(\"" + would_block.display() + "\")"},
        {"an implementation failure in session terms",
         DtlsError::from_impl({DtlsImplError::Kind::Handshake, "bad \"hello\""}), "DTLS error: bad \"hello\"",
         R"x(CryptoError(Other("DTLS error: bad \"hello\"")))x"},
        {"the implementation's own error",
         DtlsError::crypto(CryptoError::dtls_impl({DtlsImplError::Kind::HandshakeTimeout, "late"})), "late",
         R"x(CryptoError(DtlsImpl(HandshakeTimeout("late"))))x"},
        {"an I/O error under the crypto layer",
         DtlsError::crypto(CryptoError::io(IoError("Unexpected DTLS output: Datagram(len: 3)"))),
         "Unexpected DTLS output: Datagram(len: 3)", R"x(CryptoError(Io("Unexpected DTLS output: Datagram(len: 3)")))x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.text(), row.text);
        EXPECT_EQ(row.error.debug(), row.debug);
    }
    // These checks pick rows by index, so a new row belongs at the end of the table.
    EXPECT_TRUE(rows[0].error.is_would_block());
    EXPECT_FALSE(rows[1].error.is_would_block());
    // The causes.
    ASSERT_NE(rows[2].error.crypto_error(), nullptr);
    // Stops the test before the next line would dereference a null cause.
    ASSERT_NE(rows[2].error.crypto_error()->dtls_impl_error(), nullptr);
    EXPECT_EQ(rows[2].error.crypto_error()->dtls_impl_error()->kind, DtlsImplError::Kind::HandshakeTimeout);
    EXPECT_NE(rows[3].error.crypto_error()->io_error(), nullptr);
    // from_impl keeps the message but not the kind: the Handshake failure of row 1 comes back as
    // Other, while row 2 still carries its DtlsImplError.
    EXPECT_EQ(rows[1].error.crypto_error()->kind(), CryptoError::Kind::Other);
}

TEST(DtlsWrite, WouldBlockUntilConnectedThenWritesAndFailsAfterClose) {
    testing::DtlsPair pair;
    const auto packet = testing::bytes_of("sctp packet");
    auto before = dtls_write(pair.client.conn, packet);
    ASSERT_FALSE(before.has_value());
    EXPECT_TRUE(before.error().is_would_block());

    pair.start();
    auto handshaking = dtls_write(pair.client.conn, packet);
    ASSERT_FALSE(handshaking.has_value());
    EXPECT_TRUE(handshaking.error().is_would_block());

    ASSERT_TRUE(pair.run([&] { return pair.client.completions && pair.server.completions; }));
    ASSERT_TRUE(dtls_write(pair.client.conn, packet).has_value());
    // The write leaves its record inside the connection; the drain polls it into the outbox, and
    // only then can deliver hand it to the server.
    pair.client.drain();
    pair.deliver();
    EXPECT_EQ(pair.server.received_data, std::vector<testing::Bytes>{packet});

    ASSERT_TRUE(pair.client.conn.close().has_value());
    // Nothing is drained between the close and this write, so the refusal starts with the close
    // itself. It must not read as would-block, or a caller that retries on would-block would never
    // stop.
    auto after = dtls_write(pair.client.conn, packet);
    ASSERT_FALSE(after.has_value());
    EXPECT_FALSE(after.error().is_would_block());
    EXPECT_EQ(after.error().text(), "DTLS error: DTLS connection closed");
}

TEST(IgnoreEarlyDtls, DropsBeforeStartAndAnEmptyDatagramStartsTheClient) {
    testing::DtlsPair pair;
    {
        halvern::log::ScopedCapture cap;
        ASSERT_TRUE(ignore_early_dtls(pair.server.conn, pair.now(), testing::bytes_of("\x16\xfe\xfd")).has_value());
        EXPECT_EQ(cap->find("pelago::dtls", "Ignoring DTLS datagram prior to DTLS start").size(), 1u);
    }
    ASSERT_TRUE(pair.client.conn.start(DtlsRole::Client, pair.now()).has_value());
    // Once started, the same call passes the datagram on to the connection, and an empty one makes
    // the client produce its first flight.
    ASSERT_TRUE(ignore_early_dtls(pair.client.conn, pair.now(), {}).has_value());
    pair.client.drain();
    ASSERT_EQ(pair.client.outbox.size(), 1u);
    EXPECT_EQ(testing::flight_of(pair.client, pair.client.outbox[0]), 1);  // the ClientHello

    // A server offered only DTLS 1.0 fails, in session terms. (The
    // ClientHello's own version follows its 13-byte record header and
    // 12-byte handshake header.)
    ASSERT_TRUE(pair.server.conn.start(DtlsRole::Server, pair.now()).has_value());
    testing::Bytes hello = pair.client.outbox[0];
    // Index 25 is 13 + 12. DTLS writes its versions inverted, so fe ff is 1.0 where fe fd would be
    // 1.2.
    hello[25] = 0xfe;
    hello[26] = 0xff;
    auto failed = ignore_early_dtls(pair.server.conn, pair.now(), hello);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("DTLS error: DTLS handshake failed")) << failed.error().text();
    EXPECT_EQ(failed.error().crypto_error()->kind(), CryptoError::Kind::Other);
}

}  // namespace
}  // namespace pelago::dtls

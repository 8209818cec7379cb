// Bus transfers against a SOCK_SEQPACKET socketpair standing in for the I2C device.
#include <gtest/gtest.h>

#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bytes.h"
#include "msp/transfer.h"
#include "vadok.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each datagram is one bus transaction, as a read or write on the I2C device is.
class BusTransfer : public ::testing::Test {
protected:
    // SOCK_SEQPACKET keeps message boundaries, so one read never joins two packets. mspRead and
    // mspWrite take no descriptor; they reach this socket through i2c_fd, which is not a member of
    // the fixture.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        i2c_fd = fds[0];
        msp = fds[1];
    }
    void TearDown() override {
        ::close(i2c_fd);
        ::close(msp);
        // Leaves no stale number behind that a later open could reuse.
        i2c_fd = -1;
    }
    void mspSends(const Bytes& packet) {
        ASSERT_EQ(::send(msp, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    }
    int msp = -1;
};

TEST_F(BusTransfer, read_of_whole_block_succeeds) {
    const Bytes frame = helpers::ramp(kStatusFrameBytes, 100);
    mspSends(frame);
    Bytes buffer(kStatusFrameBytes, 0);
    EXPECT_TRUE(mspRead(buffer.data(), kStatusFrameBytes));
    EXPECT_EQ(buffer, frame);
}

// The settings frame is shorter than the status frame asked for. A read that tried to fill the gap
// would swallow the next packet, and the second mspRead could not return it.
TEST_F(BusTransfer, short_read_fails_and_consumes_exactly_one_transaction) {
    mspSends(helpers::ramp(kSettingsFrameBytes, 1));
    const Bytes next = helpers::ramp(kStatusFrameBytes, 50);
    mspSends(next);
    Bytes buffer(kStatusFrameBytes, 0);
    EXPECT_FALSE(mspRead(buffer.data(), kStatusFrameBytes));
    EXPECT_TRUE(mspRead(buffer.data(), kStatusFrameBytes));
    EXPECT_EQ(buffer, next);
}

TEST_F(BusTransfer, transfers_on_bad_descriptor_fail) {
    const int open = i2c_fd;
    i2c_fd = -1;
    unsigned char buffer[kStatusFrameBytes] = {};
    EXPECT_FALSE(mspRead(buffer, kStatusFrameBytes));
    EXPECT_FALSE(mspWrite(buffer, kSettingsFrameBytes));
    // Put back so that TearDown closes the real socket.
    i2c_fd = open;
}

// The source holds more bytes than the count passed, so the received length shows that the count,
// not the array, sets the size.
TEST_F(BusTransfer, write_sends_one_transaction_of_exactly_n_bytes) {
    const Bytes source = helpers::ramp(kStatusFrameBytes, 0);
    EXPECT_TRUE(mspWrite(source.data(), kSettingsFrameBytes));
    Bytes got(kCalBufBytes, 0);
    const ssize_t n = ::recv(msp, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(kSettingsFrameBytes));
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, Bytes(source.begin(), source.begin() + kSettingsFrameBytes));
    // Nothing further may be queued; MSG_DONTWAIT makes recv return -1 at once on an empty socket
    // instead of blocking.
    EXPECT_LT(::recv(msp, got.data(), got.size(), MSG_DONTWAIT), 0);
}

TEST(DumpReceived, dump_lists_each_byte_in_decimal_followed_by_blank) {
    struct Case {
        Bytes bytes;
        std::string expected;
    };
    const Case cases[] = {
        {{0, 10, 255}, "Received: 0 10 255 \n"},
        {{9, 99, 100, 200}, "Received: 9 99 100 200 \n"},
        {{}, "Received: \n"},
        {Bytes(kCalBufBytes + 1, 255), "Received: " +
                                           [] {
                                               std::string s;
                                               // The bound is inclusive, giving kCalBufBytes + 1
                                               // repeats, one for each byte of the vector above.
                                               for (std::size_t i = 0; i <= kCalBufBytes; ++i)
                                                   s += "255 ";
                                               return s;
                                           }() +
                                           "\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream captured;
        std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
        dumpReceived(c.bytes.data(), c.bytes.size());
        // std::cout must get its own buffer back before captured is destroyed at the end of the
        // round, or later output would go through a dangling pointer.
        std::cout.rdbuf(old);
        EXPECT_EQ(captured.str(), c.expected);
    }
}

}  // namespace

// Passive replies: PASV address and port with the NAT rule, EPSV port, private addresses.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

struct PasvCase {
    const char *line;
    const char *peer;
    int port;          // -1: no address
    const char *host;  // expected connect target
    int nat;
};

TEST(Pasv, AddressPortAndNatRule)
{
    const PasvCase cases[] = {
        // A server behind NAT advertising its inside address: use the control peer.
        {"227 Entering Passive Mode (192,168,1,10,39,16).", "203.0.113.7", 10000, "203.0.113.7", 1},
        {"227 Entering Passive Mode (192,168,1,10,39,16).", "192.168.1.10", 10000, "192.168.1.10", 0},
        // Any other address, too, is never followed: a hostile server could name a third party.
        {"227 Entering Passive Mode (198,51,100,4,4,1)", "10.0.0.1", 1025, "10.0.0.1", 0},
        {"227 Entering Passive Mode (198,51,100,4,4,1)", "203.0.113.7", 1025, "203.0.113.7", 0},
        // IPv6 or named control connection: always the peer.
        {"227 =198,51,100,4,4,1", "2001:db8::1", 1025, "2001:db8::1", 1},
        {"227 =198,51,100,4,4,1", "localhost", 1025, "localhost", 1},
        // No peer known: the address said.
        {"227 (10,0,0,5,0,21)", nullptr, 21, "10.0.0.5", 0},
        {"227 (10,0,0,5,0,21)", "", 21, "10.0.0.5", 0},
        // Reply code skipped, no parentheses needed, text before the numbers is fine.
        {"227 ok 127,0,0,1,255,255", nullptr, 65535, "127.0.0.1", 0},
        {"127,0,0,1,0,1", nullptr, 1, "127.0.0.1", 0},
        // A bad run is skipped and a later good one taken.
        {"227 (1,2,3,4,5) and (5,6,7,8,0,80)", nullptr, 80, "5.6.7.8", 0},
        // A reply code cannot lend its digits to the address; a line that is no reply can.
        {"227 0,0,1,0,80", nullptr, -1, "", 0},
        {"227,0,0,1,0,80", nullptr, 80, "227.0.0.1", 0},
        // Faults: five numbers, 256, four digits, a space after a comma, port 0, empty.
        {"227 (1,2,3,4,5)", nullptr, -1, "", 0},
        {"227 (1,2,3,256,4,5)", nullptr, -1, "", 0},
        {"227 (1,2,3,0004,4,5)", nullptr, -1, "", 0},
        {"227 (1,2,3,4, 4,5)", nullptr, -1, "", 0},
        {"227 (1,2,3,4,0,0)", nullptr, -1, "", 0},
        {"", nullptr, -1, "", 0},
    };
    for (const PasvCase &c : cases) {
        char host[64] = "", said[32] = "";
        int32_t nat = 7;
        int port = kxftpc_parse_pasv(c.line, c.peer, host, sizeof host, &nat, said, sizeof said);
        SCOPED_TRACE(std::string(c.line) + " peer " + (c.peer ? c.peer : "(null)"));
        EXPECT_EQ(port, c.port);
        if (c.port < 0) continue;
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(nat, c.nat);
    }
}

TEST(Pasv, ReportsTheAddressSaidAndToleratesNullOutputs)
{
    char host[64], said[32];
    int32_t nat = 0;
    EXPECT_EQ(kxftpc_parse_pasv("227 (192,168,1,10,39,16)", "203.0.113.7", host, sizeof host,
                                &nat, said, sizeof said), 10000);
    EXPECT_STREQ(said, "192.168.1.10");
    EXPECT_EQ(kxftpc_parse_pasv("227 (192,168,1,10,39,16)", "203.0.113.7", nullptr, 0, nullptr,
                                nullptr, 0), 10000);
    EXPECT_EQ(kxftpc_parse_pasv(nullptr, nullptr, host, sizeof host, &nat, nullptr, 0), -1);
}

TEST(Epsv, Port)
{
    const struct { const char *line; int port; } cases[] = {
        {"229 Entering Extended Passive Mode (|||990|)", 990},
        {"229 (!!!990!)", 990},
        {"229 (|||65535|)", 65535},
        {"229 (|||1|)", 1},
        {"229 (|||000021|)", 21},
        {"229 (|||0|)", -1},
        {"229 (|||65536|)", -1},
        {"229 (|||0000021|)", -1},    // seven digits
        {"229 (|!|990|)", -1},        // mixed delimiters
        {"229 (1119901)", -1},        // digit as delimiter
        {"229 (   990 )", -1},        // space is not printable-visible
        {"229 (|1|127.0.0.1|990|)", -1},
        {"229 (|||990|", -1},
        {"229 (||||)", -1},
        {"229 |||990|", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(kxftpc_parse_epsv(c.line), c.port) << c.line;
    EXPECT_EQ(kxftpc_parse_epsv(nullptr), -1);
}

TEST(IpPrivate, Blocks)
{
    const struct { const char *ip; int priv; } cases[] = {
        {"0.1.2.3", 1}, {"10.255.0.1", 1}, {"127.0.0.1", 1}, {"100.64.0.1", 1},
        {"100.127.255.255", 1}, {"169.254.1.1", 1}, {"172.16.0.1", 1}, {"172.31.255.255", 1},
        {"192.168.0.1", 1}, {"224.0.0.1", 1}, {"239.255.255.250", 1}, {"255.255.255.255", 1},
        {"172.32.0.1", 0}, {"172.15.0.1", 0}, {"100.128.0.1", 0}, {"100.63.0.1", 0},
        {"192.169.0.1", 0}, {"169.253.0.1", 0}, {"1.2.3.4", 0}, {"223.255.255.255", 0},
        // Not exactly a dotted quad.
        {"10.0.0.1 ", 0}, {"10.0.0.1x", 0}, {"10.0.0", 0}, {"10.0.0.256", 0}, {"10.0.0.0001", 0},
        {"10..0.1", 0}, {"", 0}, {"::1", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(kxftpc_ip_private(c.ip), c.priv) << c.ip;
    EXPECT_EQ(kxftpc_ip_private(nullptr), 0);
}

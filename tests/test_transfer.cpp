/*
 * Passive data connections, listings, sizes, ranged reads and aborts against scripted servers.
 * Each case gives the server's replies and data, the exact commands the client must send, the
 * addresses it must dial, and the result code and message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "script_server.h"

using script::fixture;
using script::k_plain_login;
using script::k_proftpd_login;
using script::k_vsftpd_login;
using script::server;
using script::session;

namespace {

// Joins v[from] onward with single spaces. The tests pass 1, so the first dial, the login's
// control connection, is left out. For {"c", "h:1", "h:2"} and from 1 it gives "h:1 h:2"; it gives
// an empty string when nothing follows from.
std::string joined(const std::vector<std::string> &v, size_t from)
{
    std::string all;
    for (size_t i = from; i < v.size(); i++) all += (all.empty() ? "" : " ") + v[i];
    return all;
}

/* -------------------------------------------------------------------- */
/*  Passive mode                                                        */
/* -------------------------------------------------------------------- */

struct pasv_case {
    // The case name, printed by PrintTo and used as the instance's test name.
    const char *name;
    const char *peer;     /* the control connection's peer address */
    const char *script;   /* after login; the operation is RETR /media/old.avi from 0 */
    // The result expected from kxftpc_start_retr; msg is compared only when this is not KXFTPC_OK.
    int rc;
    const char *msg;
    const char *dials;    /* data connections attempted */
};

// Ports: EPSV's (|||30427|) carries the port itself, while PASV's last two numbers are the high
// and low byte. So 4,1 is 4*256+1 = 1025 and 39,16 is 39*256+16 = 10000. In every case here that
// dials, the host dialed is the control peer, whatever address PASV names. In these scripts a 500
// or 502 to EPSV leads to PASV, while a 421 ends the attempt with no PASV.
const pasv_case k_pasv[] = {
    {"epsv_dials_the_peer", "192.0.2.10", R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Opening BINARY mode data connection for /media/old.avi (100 bytes)
    )", KXFTPC_OK, "", "192.0.2.10:30427"},
    {"epsv_500_falls_back_to_pasv", "192.0.2.10", R"(
        C: EPSV
        S: 500 Unknown command.
        C: PASV
        S: 227 Entering Passive Mode (198,51,100,4,4,1).
        C: RETR /media/old.avi
        S: 150 Here comes the file.
    )", KXFTPC_OK, "", "192.0.2.10:1025"},
    {"epsv_421_no_pasv", "192.0.2.10", R"(
        C: EPSV
        S: 421 Timeout.
    )", KXFTPC_E_CONN, "EPSV: 421 Timeout.", ""},
    {"epsv_without_port", "192.0.2.10", R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode
    )", KXFTPC_E_FAIL, "EPSV: no port in \"229 Entering Extended Passive Mode\"", ""},
    {"nat_private_address_replaced_by_peer", "203.0.113.7", R"(
        C: EPSV
        S: 502 Command not implemented.
        C: PASV
        S: 227 Entering Passive Mode (192,168,1,10,39,16).
        C: RETR /media/old.avi
        S: 150 Here comes the file.
    )", KXFTPC_OK, "", "203.0.113.7:10000"},
    {"private_address_equal_to_peer_kept", "192.168.1.10", R"(
        C: EPSV
        S: 502 Command not implemented.
        C: PASV
        S: 227 Entering Passive Mode (192,168,1,10,39,16).
        C: RETR /media/old.avi
        S: 150 Here comes the file.
    )", KXFTPC_OK, "", "192.168.1.10:10000"},
    /* A hostile server must not make us connect to a third party: only its port counts. */
    {"pasv_naming_another_host_dials_the_peer", "192.0.2.10", R"(
        C: EPSV
        S: 500 Unknown command.
        C: PASV
        S: 227 Entering Passive Mode (198,51,100,4,4,1).
        C: RETR /media/old.avi
        S: 150 Here comes the file.
    )", KXFTPC_OK, "", "192.0.2.10:1025"},
    {"pasv_port_refused_at_the_peer", "192.0.2.10", R"(
        ! refuse 192.0.2.10:1025
        C: EPSV
        S: 500 Unknown command.
        C: PASV
        S: 227 Entering Passive Mode (198,51,100,4,4,1).
    )", KXFTPC_E_CONN, "data connection to 192.0.2.10:1025: connection refused",
     "192.0.2.10:1025"},
    {"peer_refusing_is_not_tried_twice", "192.0.2.10", R"(
        ! refuse 192.0.2.10:30427
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
    )", KXFTPC_E_CONN, "data connection to 192.0.2.10:30427: connection refused",
     "192.0.2.10:30427"},
    {"pasv_refused", "192.0.2.10", R"(
        C: EPSV
        S: 500 Unknown command.
        C: PASV
        S: 502 Command not implemented.
    )", KXFTPC_E_FAIL, "PASV: 502 Command not implemented.", ""},
    {"pasv_without_address", "192.0.2.10", R"(
        C: EPSV
        S: 500 Unknown command.
        C: PASV
        S: 227 Entering Passive Mode.
    )", KXFTPC_E_FAIL, "PASV: no address in \"227 Entering Passive Mode.\"", ""},
};

// Lets gtest print a failing parameter as its name instead of its raw bytes.
void PrintTo(const pasv_case &c, std::ostream *os)
{
    *os << c.name;
}

// Takes the scripted server, session, message buffer and logged_in from fixture, and the case from
// GetParam.
class passive : public fixture, public ::testing::WithParamInterface<pasv_case> {};

TEST_P(passive, script)
{
    const pasv_case &c = GetParam();
    // Set before logging in, so the control connection reports this peer and the passive-address
    // rules compare against it.
    sv.peer = c.peer;
    // The plain login is queued first, then the case's exchange after it.
    logged_in(k_plain_login, c.script);
    EXPECT_EQ(kxftpc_start_retr(&ss.s, "/media/old.avi", 0, 1, msg, sizeof msg), c.rc) << msg;
    // On success msg is compared with itself, so only failures pin the message text.
    EXPECT_STREQ(msg, c.rc ? c.msg : msg);
    // The dials after the first are data connections; an empty string means none was attempted.
    EXPECT_EQ(joined(sv.dials, 1), c.dials);
    EXPECT_PLAYED(sv);
    // Success leaves a transfer running on an open data connection. Any failure must leave neither
    // behind.
    EXPECT_EQ(ss.s.xfer.running, c.rc == KXFTPC_OK);
    EXPECT_EQ(ss.s.xfer.conn.handle != nullptr, c.rc == KXFTPC_OK)
        << "no data connection is left open after a failure";
}

// Names each instance after its case's name field, so a failure names the script that broke.
INSTANTIATE_TEST_SUITE_P(scripts, passive, ::testing::ValuesIn(k_pasv),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(fixture, epsv_refused_once_is_not_asked_again)
{
    // After EPSV is refused once, the second read goes straight to PASV (4,2 is port 1026). The
    // ABOR in front of it breaks off the first read and gets a single 225.
    logged_in(k_plain_login, R"(
        C: EPSV
        S: 500 Unknown command.
        C: PASV
        S: 227 Entering Passive Mode (192,0,2,10,4,1).
        C: RETR /a
        S: 150 Here comes the file.
        C: ABOR
        S: 225 No transfer to abort.
        C: PASV
        S: 227 Entering Passive Mode (192,0,2,10,4,2).
        C: RETR /b
        S: 150 Here comes the file.
    )");
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/a", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/b", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    // The refusal is counted once, and no second EPSV appears in the script.
    EXPECT_EQ(ss.s.epsv_refused, 1);
    EXPECT_PLAYED(sv);
}

/* A transport that cannot tell the peer's address: data connections go to the configured host,
 * whatever address PASV names. */
TEST(passive_without_peer_address, uses_the_host_name)
{
    server sv;
    script::g_server = &sv;
    // This session runs over k_script_plain, whose connections report no peer address, so the
    // session keeps the configured host name as its peer.
    session ss(&script::k_script_plain);
    char msg[512];
    // The second read shows a batch. EPSV and RETR /b go out together, so the 425 answers the RETR
    // that rode behind the refused EPSV; the client then asks PASV and sends RETR once more.
    // PASV's 4,1 gives port 1025, dialed at the host name rather than at the address PASV names.
    sv.add(k_vsftpd_login).add(R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /a
        S: 150 Here comes the file.
        C: ABOR
        S: 225 No transfer to abort.
        C: EPSV
        S: 500 Unknown command.
        C: RETR /b
        S: 425 Use PORT or PASV first.
        C: PASV
        S: 227 Entering Passive Mode (198,51,100,4,4,1).
        C: RETR /b
        S: 150 Here comes the file.
    )");
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_STREQ(ss.s.peer, "ftp.example.net");
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/a", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/b", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    // First the EPSV port, then the PASV port, both at the host name.
    EXPECT_EQ(joined(sv.dials, 1), "ftp.example.net:30427 ftp.example.net:1025");
    EXPECT_PLAYED(sv);
}

/* Under PROT P every data connection is put under TLS once the server has said 150, and a
 * failed handshake aborts the transfer. */
TEST(protected_data, handshake_after_the_preliminary_reply)
{
    // Each pass builds its own server and session, so the failing pass starts from a clean login
    // of its own.
    for (bool fails : {false, true}) {
        server sv;
        script::g_server = &sv;
        session ss(&script::k_script, 1);
        char msg[512] = "";
        sv.add(R"(
            S: 220 ProFTPD Server (test) [127.0.0.1]
            C: AUTH TLS
            S: 234 AUTH TLS successful
            C: USER anonymous
            S: 230 Logged in
            C: PBSZ 0
            S: 200 PBSZ 0 successful
            C: PROT P
            S: 200 Protection set to Private
            C: FEAT
            S: 211 End
            C: TYPE I
            S: 200 Type set to I
            C: CWD /
            S: 250 CWD command successful
            C: EPSV
            S: 229 Entering Extended Passive Mode (|||30427|)
            C: LIST
            S: 150 Opening ASCII mode data connection for file list
        )");
        // A failed data handshake must be followed by ABOR, answered 426 then 226. A good
        // handshake gets one listing line and a 226.
        if (fails) {
            sv.add("C: ABOR\nS: 426 Transfer aborted.\nS: 226 Abort successful");
        } else {
            sv.add("D: -rw-r--r--   1 ftp ftp 100 Mar  4  2019 old.avi\nS: 226 Transfer complete");
        }
        ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
        // Set only after login, so the control connection's handshake succeeds and only the data
        // connection's handshake fails.
        sv.tls_fails = fails;
        kxftpc_entries e = {};
        int rc = kxftpc_do_list(&ss.s, "/", &e, msg, sizeof msg);
        // A data handshake failure is a connection error, with the handshake's own reason in msg.
        EXPECT_EQ(rc, fails ? KXFTPC_E_CONN : KXFTPC_OK) << msg;
        if (fails) {
            EXPECT_STREQ(msg, "TLS handshake on the data connection: certificate rejected");
        } else {
            EXPECT_EQ(e.count, 1u);
        }
        // Both passes make two handshakes: the data one is attempted even when it then fails.
        EXPECT_EQ(sv.tls_calls, 2) << "control and data connection";
        EXPECT_PLAYED(sv);
        kxftpc_entries_free(&e);
    }
}

/* A server that drops a data connection whose ClientHello comes before the transfer command
 * (pyftpdlib, when quick enough): the connection is made once more and its handshake waits for
 * the reply, from then on. */
TEST(protected_data, early_handshake_dropped_waits_for_the_reply)
{
    server sv;
    script::g_server = &sv;
    session ss(&script::k_script_v2, 1);
    // careful is set before login; data_tls_drops is set only after it, so the control handshake
    // is untouched and the first data connection is the one dropped.
    ss.s.careful = 1;
    char msg[512] = "";
    // Two EPSV replies: the connection to 30427 is dropped at its early handshake, and the second,
    // to 30428, carries the RETR and its data.
    sv.add(R"(
        S: 220 pyftpdlib ready.
        C: AUTH TLS
        S: 234 AUTH TLS successful.
        C: USER anonymous
        S: 230 Login successful.
        C: PBSZ 0
        S: 200 PBSZ=0 successful.
        C: PROT P
        S: 200 Protection set to Private
        C: FEAT
        S: 211 End FEAT.
        C: TYPE I
        S: 200 Type set to: Binary.
        C: EPSV
        S: 229 Entering extended passive mode (|||30427|).
        C: EPSV
        S: 229 Entering extended passive mode (|||30428|).
        C: RETR /a.mp3
        S: 150 File status okay. About to open data connection.
        D: data
    )");
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    sv.data_tls_drops = 1;
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/a.mp3", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    // tls_late records that data handshakes now wait for the preliminary reply.
    EXPECT_EQ(ss.s.tls_late, 1);
    // Three handshakes in all: the control one, the dropped early one, and the late one on the
    // second data connection.
    EXPECT_EQ(sv.tls_calls, 3) << "control, the dropped early handshake, the late one";
    EXPECT_PLAYED(sv);
}

/* -------------------------------------------------------------------- */
/*  Listings                                                            */
/* -------------------------------------------------------------------- */

/* One entry per visible result, "name kind folder size" joined by '|'. */
std::string summary(const kxftpc_entries &e)
{
    // Builds name, kind, folder flag and size for each entry, joined by '|'. In the tables, kind 0
    // is a plain file, 1 a folder and 2 a link, and size -1 means unknown, so a listed folder
    // reads "music 1 1 -1". An empty listing gives "".
    std::string all;
    for (size_t i = 0; i < e.count; i++) {
        const kxftpc_entry &x = e.items[i];
        all += (i ? "|" : "") + std::string(x.name) + " " + std::to_string(x.kind) + " " +
               std::to_string(x.folder) + " " + std::to_string(x.size);
    }
    return all;
}

// One listing of /media: the login to replay, the exchange after it, the expected result and
// message, and the summary() string of the entries.
struct list_case {
    const char *name;
    const char *login;
    const char *script;   /* after login; the operation lists /media */
    int rc;
    const char *msg;
    const char *entries;
};

// The EPSV exchange that opens a listing's data connection, spliced into scripts built at run
// time.
const char k_epsv[] = "C: EPSV\nS: 229 Entering Extended Passive Mode (|||30427|)\n";

// How a probe's answers decide a link in these cases. CWD 250 makes it a folder of size -1. CWD
// 550 and SIZE 213 with a number make it a file of that size. CWD 550 with SIZE 550 or 502 drops
// it. CWD 550 with a 213 that has no number keeps it as a file of size -1. A link whose own name
// starts with a dot is never probed and keeps size -1: .k stays -1 even though film.mkv is listed.
// Entries keep the listing's order, minus the dropped ones.
const list_case k_lists[] = {
    {"list_with_link_probes", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0              12 Dec 12 16:10 dangling -> /nonexistent
        D: lrwxrwxrwx    1 0        0               5 Dec 12 16:10 linkdir -> music
        D: lrwxrwxrwx    1 0        0              18 Dec 12 16:10 linkfile.mp3 -> music/song one.mp3
        D: drwxr-xr-x    2 0        0            4096 Dec 12 16:10 music
        D: -rw-r--r--    1 0        0             100 Mar 04  2019 old.avi
        S: 226 Directory send OK.
        C: CWD /media/dangling
        S: 550 Failed to change directory.
        C: SIZE /media/dangling
        S: 550 Could not get file size.
        C: CWD /media/linkfile.mp3
        S: 550 Failed to change directory.
        C: SIZE /media/linkfile.mp3
        S: 213 1234
    )", KXFTPC_OK, "",
     "linkdir 2 1 -1|linkfile.mp3 2 0 1234|music 1 1 -1|old.avi 0 0 100"},
    /* Links whose targets the listing shows (a bare name, "./name", the folder's own path, a
     * chain of such links) cost no probe; the server is asked about the rest: a loop, a dotfile
     * LIST leaves out, another folder, a name not listed, a link to a link that leaves. */
    {"links_told_by_the_listing", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: -rw-r--r--    1 0        0             700 Mar 04  2019 film.mkv
        D: drwxr-xr-x    2 0        0            4096 Dec 12 16:10 music
        D: lrwxrwxrwx    1 0        0               8 Dec 12 16:10 a -> film.mkv
        D: lrwxrwxrwx    1 0        0               7 Dec 12 16:10 b -> ./music
        D: lrwxrwxrwx    1 0        0              15 Dec 12 16:10 c -> /media/film.mkv
        D: lrwxrwxrwx    1 0        0               1 Dec 12 16:10 d -> a
        D: lrwxrwxrwx    1 0        0               1 Dec 12 16:10 e -> f
        D: lrwxrwxrwx    1 0        0               1 Dec 12 16:10 f -> e
        D: lrwxrwxrwx    1 0        0              11 Dec 12 16:10 g -> .hidden.mkv
        D: lrwxrwxrwx    1 0        0              15 Dec 12 16:10 h -> /other/film.mkv
        D: lrwxrwxrwx    1 0        0              11 Dec 12 16:10 i -> missing.mkv
        D: lrwxrwxrwx    1 0        0               3 Dec 12 16:10 j -> out
        D: lrwxrwxrwx    1 0        0              10 Dec 12 16:10 out -> /elsewhere
        D: lrwxrwxrwx    1 0        0               8 Dec 12 16:10 .k -> film.mkv
        S: 226 Directory send OK.
        C: CWD /media/e
        C: SIZE /media/e
        C: CWD /media/f
        C: SIZE /media/f
        C: CWD /media/g
        C: SIZE /media/g
        C: CWD /media/h
        C: SIZE /media/h
        C: CWD /media/i
        C: SIZE /media/i
        C: CWD /media/j
        C: SIZE /media/j
        C: CWD /media/out
        C: SIZE /media/out
        S: 550 Failed to change directory.
        S: 550 Could not get file size.
        S: 550 Failed to change directory.
        S: 550 Could not get file size.
        S: 550 Failed to change directory.
        S: 213 42
        S: 550 Failed to change directory.
        S: 550 Could not get file size.
        S: 550 Failed to change directory.
        S: 550 Could not get file size.
        S: 250 Directory successfully changed.
        S: 550 Could not get file size.
        S: 250 Directory successfully changed.
        S: 550 Could not get file size.
    )", KXFTPC_OK, "",
     "film.mkv 0 0 700|music 1 1 -1|a 2 0 700|b 2 1 -1|c 2 0 700|d 2 0 700|g 2 0 42|"
     "j 2 1 -1|out 2 1 -1|.k 2 0 -1"},
    {"link_to_file_dropped_without_size", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0              18 Dec 12 16:10 linkfile.mp3 -> music/song one.mp3
        D: lrwxrwxrwx    1 0        0              18 Dec 12 16:10 .hidden -> music/song one.mp3
        S: 226 Directory send OK.
        C: CWD /media/linkfile.mp3
        S: 550 Failed to change directory.
        C: SIZE /media/linkfile.mp3
        S: 502 Command not implemented.
    )", KXFTPC_OK, "", ".hidden 2 0 -1"},
    /* ftp-srv: "213 File status" for an empty file still says the link leads to a file. */
    {"link_to_a_file_of_unknown_size_is_kept", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0              10 Dec 12 16:10 empty.lnk -> empty.flac
        S: 226 Directory send OK.
        C: CWD /media/empty.lnk
        S: 550 Failed to change directory.
        C: SIZE /media/empty.lnk
        S: 213 File status
    )", KXFTPC_OK, "", "empty.lnk 2 0 -1"},
    {"probe_cut_short_by_421", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0               5 Dec 12 16:10 linkdir -> music
        S: 226 Directory send OK.
        C: CWD /media/linkdir
        S: 421 Timeout.
        ! close
        C: SIZE /media/linkdir
    )", KXFTPC_E_CONN, "CWD: 421 Timeout.", ""},
    {"mlsd_when_offered", k_proftpd_login, R"(
        C: CWD /media
        S: 250 CWD command successful
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: MLSD
        S: 150 Opening BINARY mode data connection for MLSD
        D: modify=20261212161056;perm=fle;type=cdir;unique=FE00UA720E1; .
        D: modify=20190304050607;perm=adfr;size=100;type=file;unique=FE00UA720ED; old.avi
        D: modify=20261212161056;perm=fle;type=dir;unique=FE00UA720E2; music
        S: 226 Transfer complete
    )", KXFTPC_OK, "", "old.avi 0 0 100|music 1 1 -1"},
    /* MLSD gives a link's own length as its size; a link that leads to a folder has none. */
    {"mlsd_link_to_a_folder_has_no_size", k_proftpd_login, R"(
        C: CWD /media
        S: 250 CWD command successful
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: MLSD
        S: 150 Opening BINARY mode data connection for MLSD
        D: modify=20261212161056;perm=adfr;size=5;type=OS.unix=symlink;unique=FE00UA720E3; linkdir
        S: 226 Transfer complete
        C: CWD /media/linkdir
        S: 250 CWD command successful
        C: SIZE /media/linkdir
        S: 550 /media/linkdir: not a regular file
    )", KXFTPC_OK, "", "linkdir 2 1 -1"},
    {"mlsd_550_is_not_found_without_list", k_proftpd_login, R"(
        C: CWD /media
        S: 250 CWD command successful
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: MLSD
        S: 550 /media: Permission denied
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30428|)
        C: MLSD
        S: 550 /media: Permission denied
    )", KXFTPC_E_NOT_FOUND, "MLSD: 550 /media: Permission denied", ""},
    {"list_226_without_150", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 226 Transfer done (but failed to open directory).
    )", KXFTPC_OK, "", ""},
    {"cwd_550", k_vsftpd_login, R"(
        C: CWD /media
        S: 550 Failed to change directory.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        C: ABOR
        S: 426 Failure writing network stream.
        S: 226 Abort successful
    )", KXFTPC_E_NOT_FOUND, "CWD: 550 Failed to change directory.", ""},
    {"final_451_after_data", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: -rw-r--r--    1 0        0             100 Mar 04  2019 old.avi
        S: 451 Local error in processing.
    )", KXFTPC_E_CONN, "LIST: 451 Local error in processing.", ""},
    {"data_timeout_aborts", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: -rw-r--r--    1 0        0             100 Mar 04  2019 old.avi
        D! timeout
        C: ABOR
        S: 426 Failure writing network stream.
        S: 225 No transfer to abort.
    )", KXFTPC_E_CONN, "LIST: data connection timed out", ""},
    {"data_overflow_is_an_error", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D! overflow
        C: ABOR
        S: 225 No transfer to abort.
        C: PWD
        S: 257 "/media" is the current directory
    )", KXFTPC_E_CONN, "LIST: data connection error", ""},
    {"four_preliminary_replies", k_vsftpd_login, R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        S: 150 still coming
        S: 150 still coming
        S: 150 still coming
        S: 150 and still
    )", KXFTPC_E_FAIL, "too many preliminary replies: 150 and still", ""},
};

// The same name-only printing, for listing cases.
void PrintTo(const list_case &c, std::ostream *os)
{
    *os << c.name;
}

class listing : public fixture, public ::testing::WithParamInterface<list_case> {};

TEST_P(listing, script)
{
    const list_case &c = GetParam();
    // Cases logged in with k_proftpd_login are answered with MLSD, the others with LIST.
    logged_in(c.login, c.script);
    kxftpc_entries e = {};
    EXPECT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), c.rc) << msg;
    // msg is compared even on success, so a successful listing must leave it empty.
    EXPECT_STREQ(msg, c.msg);
    // On any failure the entries come back empty, even when lines arrived before the error, as in
    // final_451_after_data.
    EXPECT_EQ(summary(e), c.entries);
    EXPECT_PLAYED(sv);
    EXPECT_EQ(ss.s.xfer.running, 0) << "a listing never leaves a transfer running";
    EXPECT_EQ(ss.s.xfer.conn.handle, nullptr);
    // The session survives a failed listing unless the result is KXFTPC_E_FAIL or CWD got a 421;
    // after those it is no longer connected.
    EXPECT_EQ(ss.s.connected, c.rc != KXFTPC_E_FAIL && strncmp(c.msg, "CWD: 421", 8) != 0);
    kxftpc_entries_free(&e);
}

INSTANTIATE_TEST_SUITE_P(scripts, listing, ::testing::ValuesIn(k_lists),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(fixture, mlsd_refused_as_unknown_switches_to_list_for_good)
{
    // MLSD answered 500 is retried as LIST over a new EPSV connection, and the session's dialect
    // turns to KXFTPC_D_UNIX. The second listing goes straight to LIST, after CWD /media/music,
    // since the session was still in /media.
    logged_in(k_proftpd_login, R"(
        C: CWD /media
        S: 250 CWD command successful
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: MLSD
        S: 500 MLSD not understood
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30428|)
        C: LIST
        S: 150 Opening ASCII mode data connection for file list
        D: -rw-r--r--   1 ftp      nogroup       100 Mar  4  2019 old.avi
        S: 226 Transfer complete
        C: CWD /media/music
        S: 250 CWD command successful
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30429|)
        C: LIST
        S: 150 Opening ASCII mode data connection for file list
        S: 226 Transfer complete
    )");
    kxftpc_entries e = {};
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(summary(e), "old.avi 0 0 100");
    EXPECT_STREQ(msg, "") << "the expected refusal leaves no message";
    EXPECT_EQ(ss.s.dialect, KXFTPC_D_UNIX);
    kxftpc_entries_free(&e);
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/media/music", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(e.count, 0u);
    EXPECT_PLAYED(sv);
    kxftpc_entries_free(&e);
}

/* Every visible link is probed, however many there are (links past the 256th were once left
 * as files); CWD and SIZE of up to 64 links travel in one batch, so the server sees whole
 * batches and the client reads each batch's replies before it sends the next. */
TEST_F(fixture, every_link_probed_in_batches)
{
    // 300 links all point at music, with .hidden slipped in before l10, so the listing has 301
    // entries. Even-numbered links answer CWD 550 and SIZE 213 7 and become files of size 7; odd
    // ones answer CWD 250 and become folders, 150 of each. The dotfile is neither probed nor
    // counted. At 64 links a batch, 300 links make five batches, the last holding 44.
    std::string s = "C: CWD /m\nS: 250 ok\n" + std::string(k_epsv) + "C: LIST\nS: 150 go\n";
    for (int i = 0; i < 300; i++) {
        if (i == 10) s += "D: lrwxrwxrwx 1 0 0 5 Dec 12 16:10 .hidden -> music\n";
        s += "D: lrwxrwxrwx 1 0 0 5 Dec 12 16:10 l" + std::to_string(i) + " -> music\n";
    }
    s += "S: 226 ok\n";
    for (int i = 0; i < 300; i++) {
        std::string p = "/m/l" + std::to_string(i);
        s += i % 2 ? "C: CWD " + p + "\nS: 250 ok\nC: SIZE " + p + "\nS: 550 not a plain file\n"
                   : "C: CWD " + p + "\nS: 550 no\nC: SIZE " + p + "\nS: 213 7\n";
    }
    logged_in(k_vsftpd_login, s.c_str());
    // One read may take up to 100000 control bytes, far more than a batch of replies.
    sv.chunk = 100000;
    kxftpc_entries e = {};
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/m", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_PLAYED(sv);
    EXPECT_STREQ(msg, "");
    ASSERT_EQ(e.count, 301u);
    int folders = 0, files = 0;
    for (size_t i = 0; i < e.count; i++) {
        folders += e.items[i].folder;
        files += e.items[i].size == 7;
    }
    EXPECT_EQ(folders, 150);
    EXPECT_EQ(files, 150);
    // items[300] is l299, an odd number, so a folder: the probe of the very last link was read
    // too.
    EXPECT_EQ(e.items[300].folder, 1) << "the last link has its kind too";
    kxftpc_entries_free(&e);
}

/* Probes go out in batches, so a server slow to reply costs one wait per batch, not per link,
 * and every link still gets its kind within the listing's time budget. */
int slow_read(void *ctx, void *h, void *buf, int cap, int timeout)
{
    // Every read, on the control or a data connection, waits 25 ms before the scripted transport
    // answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return script::t_read(ctx, h, buf, cap, timeout);
}

TEST(probes, a_slow_server_costs_a_read_per_batch_not_per_link)
{
    // A copy of the scripted transport with only its read swapped.
    kxftpc_transport slow = script::k_script;
    slow.read = slow_read;
    server sv;
    script::g_server = &sv;
    session ss(&slow);
    char msg[512];
    // 100 links that all answer CWD 250: at 64 per batch that is two batches.
    std::string s = "C: CWD /m\nS: 250 ok\n" + std::string(k_epsv) + "C: LIST\nS: 150 go\n";
    for (int i = 0; i < 100; i++)
        s += "D: lrwxrwxrwx 1 0 0 5 Dec 12 16:10 l" + std::to_string(i) + " -> music\n";
    s += "S: 226 ok\n";
    for (int i = 0; i < 100; i++) {
        std::string p = "/m/l" + std::to_string(i);
        s += "C: CWD " + p + "\nS: 250 ok\nC: SIZE " + p + "\nS: 550 not a plain file\n";
    }
    sv.add(k_vsftpd_login).add(s.c_str());
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    // io_ms is a process-wide limit. It is saved here and restored before any ASSERT can return
    // early, so later tests get the old value back.
    kxftpc_limits_t saved = kxftpc_limits;
    // A short I/O limit. The whole listing, counted from t0 after login, must still finish inside
    // 1500 ms.
    kxftpc_limits.io_ms = 500;
    kxftpc_entries e = {};
    auto t0 = std::chrono::steady_clock::now();
    int rc = kxftpc_do_list(&ss.s, "/m", &e, msg, sizeof msg);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    kxftpc_limits = saved;
    ASSERT_EQ(rc, KXFTPC_OK) << msg;
    ASSERT_EQ(e.count, 100u);
    int folders = 0;
    for (size_t i = 0; i < e.count; i++) folders += e.items[i].folder;
    EXPECT_EQ(folders, 100) << "every link gets its kind";
    // 200 replies read one at a time at 25 ms each would take 5 s, more than three times the
    // bound.
    EXPECT_LT(ms, 1500) << "one probe at a time would take 200 reads of 25 ms";
    kxftpc_entries_free(&e);
}

/* A server that answers each probe in 0.1 s: probing ends io_ms after it began, the listing
 * stands, and the links not probed by then are links of unknown kind, never files. */
std::atomic<bool> g_slow_replies{false};

int reply_per_100ms(void *ctx, void *h, void *buf, int cap, int timeout)
{
    // The delay applies only while the flag is up, so the login before it runs at full speed.
    if (g_slow_replies) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return script::t_read(ctx, h, buf, cap, timeout);
}

TEST(probes, stop_after_io_ms_and_leave_links_of_unknown_kind)
{
    kxftpc_transport slow = script::k_script;
    slow.read = reply_per_100ms;
    server sv;
    script::g_server = &sv;
    session ss(&slow);
    char msg[512];
    // 300 links, but the script holds answers for the first 64 only, each CWD 550 and SIZE 213 77.
    std::string s = "C: CWD /m\nS: 250 ok\nC: EPSV\nS: 229 (|||30427|)\nC: LIST\nS: 150 go\n";
    for (int i = 0; i < 300; i++)
        s += "D: lrwxrwxrwx 1 0 0 5 Dec 12 16:10 l" + std::to_string(i) + " -> a.mp3\n";
    s += "S: 226 ok\n";
    for (int i = 0; i < 64; i++) {
        std::string p = "/m/l" + std::to_string(i);
        s += "C: CWD " + p + "\nS: 550 no\nC: SIZE " + p + "\nS: 213 77\n";
    }
    sv.add(k_vsftpd_login).add(s.c_str());
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    // Each reply, "550 no" or "213 77" with its CRLF, is exactly 8 bytes.
    sv.chunk = 8;   /* one reply per read */
    g_slow_replies = true;
    kxftpc_limits_t saved = kxftpc_limits;
    // At 100 ms a reply and two replies a link, 500 ms covers about two links, hence the bounds of
    // 1 to 10 probed links below.
    kxftpc_limits.io_ms = 500;
    kxftpc_entries e = {};
    auto t0 = std::chrono::steady_clock::now();
    int rc = kxftpc_do_list(&ss.s, "/m", &e, msg, sizeof msg);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    kxftpc_limits = saved;
    g_slow_replies = false;
    ASSERT_EQ(rc, KXFTPC_OK) << msg;
    ASSERT_EQ(e.count, 300u);
    size_t probed = 0;
    // Every entry stays a link and never becomes a folder; only the probed ones carry size 77.
    for (size_t i = 0; i < e.count; i++) {
        const kxftpc_entry &x = e.items[i];
        EXPECT_EQ(x.kind, KXFTPC_K_LINK) << x.name;
        EXPECT_EQ(x.folder, 0) << x.name;
        if (x.size == 77) probed++;
        else EXPECT_EQ(x.size, -1) << x.name << ": unknown kind, unknown size";
    }
    EXPECT_GE(probed, 1u);
    EXPECT_LE(probed, 10u);
    EXPECT_EQ(ss.s.connected, 0) << "the probe answers still owed are given up with the session";
    EXPECT_LT(ms, 2500) << "probing every link would take a minute";
    kxftpc_entries_free(&e);
}

/* The body is capped at 64 MiB: exactly that much is taken, one byte more is refused. */
TEST_F(fixture, listing_size_limit)
{
    // Two passes, each with its own server s2 and session x. The body is the line plus x padding,
    // sized by subtracting the line's own length, for exactly 67108864 + extra bytes.
    for (size_t extra : {0, 1}) {
        server s2;
        script::g_server = &s2;
        session x;
        std::string s = std::string(k_vsftpd_login) + "C: CWD /m\nS: 250 ok\n" + k_epsv +
                        "C: LIST\nS: 150 go\n";
        std::string line = "-rw-r--r--    1 0        0             100 Mar 04  2019 old.avi\r\n";
        s2.add(s.c_str()).raw_data(line + std::string(67108864 + extra - line.size(), 'x'));
        // Past the cap the client breaks off with ABOR, which gets a single 225, and the script
        // then expects PWD and its 257.
        if (extra) s2.add("C: ABOR\nS: 225 No transfer to abort.\nC: PWD\nS: 257 \"/m\"");
        else s2.add("S: 226 ok");
        ASSERT_EQ(kxftpc_sess_login(&x.s, msg, sizeof msg), KXFTPC_OK);
        kxftpc_entries e = {};
        int rc = kxftpc_do_list(&x.s, "/m", &e, msg, sizeof msg);
        if (extra) {
            EXPECT_EQ(rc, KXFTPC_E_FAIL);
            EXPECT_STREQ(msg, "LIST: listing larger than 67108864 bytes");
        } else {
            EXPECT_EQ(rc, KXFTPC_OK) << msg;
            // At the cap the listing succeeds. The run of x characters forms one line that is no
            // entry, and rejected counts it.
            EXPECT_EQ(x.s.rejected, 1);
        }
        EXPECT_PLAYED(s2);
        kxftpc_entries_free(&e);
    }
    // Points the global back at the fixture's own server, which s2 had replaced.
    script::g_server = &sv;
}

/* -------------------------------------------------------------------- */
/*  Sizes                                                               */
/* -------------------------------------------------------------------- */

struct size_case {
    // The reply SIZE gets.
    const char *reply;
    int rc;
    // The size expected afterwards; it is -1 whenever the result is not KXFTPC_OK.
    int64_t size;
    const char *msg;
};

// "213 9223372036854775807" is INT64_MAX and is taken. One more overflows and counts as no number,
// as do a 21-digit value, a non-digit start, a bare 213 and plain words. Spaces after 213 are
// skipped. Refusals map by code: 550, 501 and 450 give KXFTPC_E_NOT_FOUND; 500, 502 and 504 give
// KXFTPC_E_UNSUPPORTED; 421 gives KXFTPC_E_CONN; 530 gives KXFTPC_E_AUTH.
const size_case k_sizes[] = {
    {"213 100", KXFTPC_OK, 100, ""},
    {"213    5368709120", KXFTPC_OK, 5368709120, ""},
    {"213 9223372036854775807", KXFTPC_OK, INT64_MAX, ""},
    /* A 213 without a usable number is a size the server does not know: the caller takes it
     * from the listing, as when SIZE is refused. */
    {"213 9223372036854775808", KXFTPC_E_UNSUPPORTED, -1,
     "SIZE: no number in \"213 9223372036854775808\""},
    {"213 123456789012345678901", KXFTPC_E_UNSUPPORTED, -1,
     "SIZE: no number in \"213 123456789012345678901\""},
    {"213 x100", KXFTPC_E_UNSUPPORTED, -1, "SIZE: no number in \"213 x100\""},
    {"213", KXFTPC_E_UNSUPPORTED, -1, "SIZE: no number in \"213\""},
    {"213 File status", KXFTPC_E_UNSUPPORTED, -1, "SIZE: no number in \"213 File status\""},
    {"550 Could not get file size.", KXFTPC_E_NOT_FOUND, -1,
     "SIZE: 550 Could not get file size."},
    {"501 Invalid parameter.", KXFTPC_E_NOT_FOUND, -1, "SIZE: 501 Invalid parameter."},
    {"502 Command not implemented.", KXFTPC_E_UNSUPPORTED, -1,
     "SIZE: 502 Command not implemented."},
    {"500 Unknown command.", KXFTPC_E_UNSUPPORTED, -1, "SIZE: 500 Unknown command."},
    {"504 Not for this type.", KXFTPC_E_UNSUPPORTED, -1, "SIZE: 504 Not for this type."},
    {"450 Busy.", KXFTPC_E_NOT_FOUND, -1, "SIZE: 450 Busy."},
    {"421 Timeout.", KXFTPC_E_CONN, -1, "SIZE: 421 Timeout."},
    {"530 Please login with USER and PASS.", KXFTPC_E_AUTH, -1,
     "SIZE: 530 Please login with USER and PASS."},
};

class sizes : public fixture, public ::testing::WithParamInterface<size_case> {};

TEST_P(sizes, reply)
{
    const size_case &c = GetParam();
    logged_in(k_plain_login, "C: SIZE /media/old.avi");
    // SIZE and CWD of the same path are both expected, and the case's reply answers SIZE.
    sv.add(("S: " + std::string(c.reply) + "\nC: CWD /media/old.avi").c_str());
    // After a 421 no CWD answer is scripted, since the session is over. Every other case answers
    // CWD with 550, so the path is not a folder.
    if (strncmp(c.reply, "421", 3) != 0) sv.add("S: 550 Failed to change directory.");
    // Starting at 7 shows that a failure overwrites the size with -1.
    int64_t size = 7;
    EXPECT_EQ(kxftpc_do_size(&ss.s, "/media/old.avi", &size, msg, sizeof msg), c.rc);
    EXPECT_EQ(size, c.size);
    EXPECT_STREQ(msg, c.rc ? c.msg : msg);
    // Only a 421 ends the session.
    EXPECT_EQ(ss.s.connected, strncmp(c.reply, "421", 3) != 0);
}

INSTANTIATE_TEST_SUITE_P(scripts, sizes, ::testing::ValuesIn(k_sizes));

/* ftp-srv and Twisted answer SIZE of a folder with the folder's own size: the CWD that travels
 * with SIZE shows it is a folder. One command at a time, CWD follows only a 213. */
const char k_folder_size[] = R"(
    C: SIZE /Movies
    S: 213 4096
    C: CWD /Movies
    S: 250 CWD successful. "/Movies" is current directory
)";

// Parameter 0 runs a batching session; 1 sets careful.
class folder_size : public fixture, public ::testing::WithParamInterface<int> {};

TEST_P(folder_size, is_refused_whatever_size_says)
{
    /* A batching session takes EPSV along for the read that follows a file's SIZE. */
    std::string script = k_folder_size;
    if (!GetParam()) script += "C: EPSV\nS: 229 Entering Extended Passive Mode (|||30428|)\n";
    logged_in(k_vsftpd_login, script.c_str());
    ss.s.careful = GetParam();
    int64_t size = 7;
    // CWD 250 overrules the 213 4096: the path is a folder, so the result is KXFTPC_E_NOT_FOUND
    // and the size -1.
    EXPECT_EQ(kxftpc_do_size(&ss.s, "/Movies", &size, msg, sizeof msg), KXFTPC_E_NOT_FOUND);
    EXPECT_EQ(size, -1);
    EXPECT_STREQ(msg, "is a folder, not a file");
    EXPECT_STREQ(ss.s.cwd, "/Movies") << "the CWD moved the server";
    EXPECT_PLAYED(sv);
}

INSTANTIATE_TEST_SUITE_P(scripts, folder_size, ::testing::Values(0, 1),
                         [](const auto &i) { return i.param ? "one_at_a_time" : "batched"; });

TEST_F(fixture, careful_size_refused_sends_no_cwd)
{
    logged_in(k_vsftpd_login, "C: SIZE /gone\nS: 550 No such file or directory.");
    // With careful set, a refused SIZE ends the call. No CWD goes out, which EXPECT_PLAYED
    // confirms, since the script holds none.
    ss.s.careful = 1;
    int64_t size = 7;
    EXPECT_EQ(kxftpc_do_size(&ss.s, "/gone", &size, msg, sizeof msg), KXFTPC_E_NOT_FOUND);
    EXPECT_PLAYED(sv);
}

/* -------------------------------------------------------------------- */
/*  Ranged reads                                                        */
/* -------------------------------------------------------------------- */

struct retr_case {
    const char *name;
    // The start position. Offset 0 sends no REST; any other offset sends REST with it first.
    int64_t offset;
    const char *script;   /* after login */
    int rc;               /* of the start, or of the read that ends it */
    const char *msg;
    const char *data;     /* bytes read before the end */
};

// Data lines arrive with CRLF, so "D: abc" reads back as "abc\r\n", 5 bytes. 125 is taken like
// 150. A REST refused with 501 or 502 never sends RETR; a 421 there is a connection error. After
// data, a final 451 or 426 gives KXFTPC_E_CONN and 550 or 551 gives KXFTPC_E_NOT_FOUND, with the
// bytes already read kept. A data error, a cut TLS stream, a timeout and an overflow each end in
// ABOR.
const retr_case k_retrs[] = {
    {"offset_0_sends_no_rest", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Opening BINARY mode data connection for /media/old.avi (17 bytes).
        D: hello, world!!!
        S: 226 Transfer complete.
    )", KXFTPC_OK, "", "hello, world!!!\r\n"},
    {"offset_1_sends_rest_1", 1, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: REST 1
        S: 350 Restarting at 1. Send STORE or RETRIEVE to initiate transfer
        C: RETR /media/old.avi
        S: 125 Data connection already open. Transfer starting.
        D: ello
        S: 226 Transfer complete.
    )", KXFTPC_OK, "", "ello\r\n"},
    {"multiline_150", 0, R"(
        C: EPSV
        S: 229 Extended Passive mode OK (|||30349|)
        C: RETR /media/old.avi
        S: 150-Accepted data connection
        S: 150 0.1 kbytes to download
        D: abc
        S: 226-File successfully transferred
        S: 226 0.000 seconds (measured here), 1.2 Kbytes per second
    )", KXFTPC_OK, "", "abc\r\n"},
    {"rest_502_never_sends_retr", 5, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: REST 5
        S: 502 Command not implemented.
    )", KXFTPC_E_UNSUPPORTED,
     "REST: 502 Command not implemented. (the server cannot resume: no ranged reads)", ""},
    {"rest_501", 5, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: REST 5
        S: 501 REST requires a value greater than or equal to 0
    )", KXFTPC_E_UNSUPPORTED,
     "REST: 501 REST requires a value greater than or equal to 0 (the server cannot resume: no "
     "ranged reads)", ""},
    {"rest_421", 5, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: REST 5
        S: 421 Timeout.
    )", KXFTPC_E_CONN, "REST: 421 Timeout.", ""},
    {"retr_550", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 550 Failed to open file.
    )", KXFTPC_E_NOT_FOUND, "RETR: 550 Failed to open file.", ""},
    {"final_451_after_data", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Here comes the file.
        D: abc
        S: 451 Failure reading local file.
    )", KXFTPC_E_CONN, "RETR: 451 Failure reading local file.", "abc\r\n"},
    {"final_550_after_data", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Here comes the file.
        D: abc
        S: 550 File vanished.
    )", KXFTPC_E_NOT_FOUND, "RETR: 550 File vanished.", "abc\r\n"},
    // ftp-srv on a file it cannot read: 150, no data, 551. Final: no retry can help.
    {"final_551_after_150", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Opening data channel
        S: 551 EACCES: permission denied, open '/srv/media/old.avi'
    )", KXFTPC_E_NOT_FOUND, "RETR: 551 EACCES: permission denied, open '/srv/media/old.avi'", ""},
    {"final_426_after_data_is_a_drop", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Here comes the file.
        D: abc
        S: 426 Connection closed; transfer aborted.
    )", KXFTPC_E_CONN, "RETR: 426 Connection closed; transfer aborted.", "abc\r\n"},
    {"data_error_aborts", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Here comes the file.
        D: abc
        D! error
        C: ABOR
        S: 426 Failure writing network stream.
        S: 226 Abort successful
    )", KXFTPC_E_CONN, "RETR: data connection error", "abc\r\n"},
    {"tls_stream_cut_off_says_so", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Here comes the file.
        D: abc
        D! cut
        C: ABOR
        S: 426 Failure writing network stream.
        S: 226 Abort successful
    )", KXFTPC_E_CONN,
     "RETR: data connection ended without the TLS close_notify (the server or the network cut it "
     "off)", "abc\r\n"},
    {"data_timeout_aborts", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Here comes the file.
        D! timeout
        C: ABOR
        S: 225 No transfer to abort.
        C: PWD
        S: 257 "/" is the current directory
    )", KXFTPC_E_CONN, "RETR: data connection timed out", ""},
    {"more_than_asked_is_an_error", 0, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Here comes the file.
        D! overflow
        C: ABOR
        S: 225 No transfer to abort.
        C: PWD
        S: 257 "/" is the current directory
    )", KXFTPC_E_CONN, "RETR: data connection error", ""},
};

void PrintTo(const retr_case &c, std::ostream *os)
{
    *os << c.name;
}

class retr : public fixture, public ::testing::WithParamInterface<retr_case> {};

TEST_P(retr, script)
{
    const retr_case &c = GetParam();
    logged_in(k_plain_login, c.script);
    // Owner 3 is stored as given, and pos starts at the offset.
    int rc = kxftpc_start_retr(&ss.s, "/media/old.avi", c.offset, 3, msg, sizeof msg);
    std::string got;
    if (rc == KXFTPC_OK) {
        EXPECT_EQ(ss.s.xfer.owner, 3);
        EXPECT_EQ(ss.s.xfer.pos, c.offset);
        // A 4-byte buffer forces several reads in every case that carries data.
        char b[4];
        int n;
        while ((n = kxftpc_xfer_read(&ss.s, b, sizeof b, msg, sizeof msg)) > 0) got.append(b, n);
        rc = n;
        if (rc == KXFTPC_OK) {
            // pos moves by every byte delivered: from offset 1, "ello\r\n" ends at 7.
            EXPECT_EQ(ss.s.xfer.pos, c.offset + (int64_t)got.size());
        }
    }
    EXPECT_EQ(rc, c.rc) << msg;
    EXPECT_STREQ(msg, c.rc ? c.msg : msg);
    EXPECT_EQ(got, c.data);
    EXPECT_PLAYED(sv);
    // Whether the transfer ended well or badly, no transfer and no data connection is left.
    EXPECT_EQ(ss.s.xfer.running, 0);
    EXPECT_EQ(ss.s.xfer.conn.handle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(scripts, retr, ::testing::ValuesIn(k_retrs),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(fixture, read_arguments)
{
    logged_in(k_vsftpd_login, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/old.avi
        S: 150 Here comes the file.
        D: abc
    )");
    char b[4];
    // A read with no transfer started is refused, with a message.
    EXPECT_EQ(kxftpc_xfer_read(&ss.s, b, sizeof b, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_STREQ(msg, "no transfer running");
    // A negative offset is refused before anything is sent.
    EXPECT_EQ(kxftpc_start_retr(&ss.s, "/media/old.avi", -1, 1, msg, sizeof msg), KXFTPC_E_ARG);
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/media/old.avi", 0, 1, msg, sizeof msg), KXFTPC_OK);
    /* A read of nothing would look like the end of the file and wait for the final reply. */
    EXPECT_EQ(kxftpc_xfer_read(&ss.s, b, 0, msg, sizeof msg), KXFTPC_E_ARG);
    EXPECT_EQ(kxftpc_xfer_read(&ss.s, nullptr, 4, msg, sizeof msg), KXFTPC_E_ARG);
    // "abc\r\n" is 5 bytes, so a 4-byte read fills up and the transfer stays running.
    EXPECT_EQ(kxftpc_xfer_read(&ss.s, b, sizeof b, msg, sizeof msg), 4);
    EXPECT_EQ(ss.s.xfer.running, 1);
}

/* -------------------------------------------------------------------- */
/*  Aborts                                                              */
/* -------------------------------------------------------------------- */

struct abort_case {
    const char *name;
    const char *script;   /* from ABOR on */
    int rc;
    const char *msg;
};

// In these scripts, ABOR's answer right after the broken-off transfer's 426 or 551 ends the abort.
// A 225 alone, or a 226 after a 150, is followed by PWD, whose 257 may come as the ninth reply but
// not the tenth. No answer to ABOR within eight replies, a 257 ahead of ABOR's answer, a cut write
// and a close all lose the session.
const abort_case k_aborts[] = {
    {"proftpd_426_226", R"(
        C: ABOR
        S: 426 Transfer aborted. Data connection closed
        S: 226 Abort successful
    )", KXFTPC_OK, ""},
    {"vsftpd_426_225", R"(
        C: ABOR
        S: 426 Failure writing network stream.
        S: 225 No transfer to abort.
    )", KXFTPC_OK, ""},
    {"pure_ftpd_150_226", R"(
        C: ABOR
        S: 150 0.501 seconds (measured here), 7.49 Mbytes per second
        S: 226 Since you see this ABOR must've succeeded
        C: PWD
        S: 257 "/" is your current location
    )", KXFTPC_OK, ""},
    {"late_226_skipped_before_257", R"(
        C: ABOR
        S: 225 ABOR command successful.
        C: PWD
        S: 226 Transfer complete.
        S: 257 "/" is the current directory
    )", KXFTPC_OK, ""},
    {"257_as_ninth_reply", R"(
        C: ABOR
        S: 225 ABOR command successful.
        C: PWD
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 257 "/" is the current directory
    )", KXFTPC_OK, ""},
    {"no_257_within_nine_replies", R"(
        C: ABOR
        S: 225 ABOR command successful.
        C: PWD
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 226 late
        S: 257 "/" is the current directory
    )", KXFTPC_E_CONN, "ABOR: the reply stream did not resynchronize"},
    {"no_answer_to_abor_within_eight_replies", R"(
        C: ABOR
        S: 150 a
        S: 150 b
        S: 150 c
        S: 150 d
        S: 150 e
        S: 150 f
        S: 150 g
        S: 150 h
        S: 225 too late
    )", KXFTPC_E_CONN,
     "ABOR: the server's replies were out of order (no answer to ABOR within 8 replies)"},
    /* ftp-srv answers the broken-off RETR with 551 before ABOR's own 225. */
    {"ftp_srv_551_then_225", R"(
        C: ABOR
        S: 551 read ECONNRESET
        S: 225 ABOR command successful
    )", KXFTPC_OK, ""},
    /* ... and when the client has already sent PWD, PWD's 257 comes before the 225: a reply to
     * a command we never sent, so the stream cannot be trusted. */
    {"ftp_srv_order_reply_before_its_command", R"(
        C: ABOR
        S: 551 read ECONNRESET
        S: 257 "/"
        S: 225 ABOR command successful
    )", KXFTPC_E_CONN, "ABOR: the server's replies were out of order (\"257 \"/\"\" cannot answer it)"},
    {"abor_write_cut_short", R"(
        ! short
    )", KXFTPC_E_CONN, "ABOR: control connection error"},
    {"server_closes_after_abor", R"(
        C: ABOR
        S: 426 Connection closed; transfer aborted.
        ! close
    )", KXFTPC_E_CONN, "control connection closed by the server"},
};

void PrintTo(const abort_case &c, std::ostream *os)
{
    *os << c.name;
}

class aborts : public fixture, public ::testing::WithParamInterface<abort_case> {};

TEST_P(aborts, script)
{
    const abort_case &c = GetParam();
    // Every abort case starts with a read of a 5368709120-byte file (5 GiB) whose data is still
    // pending.
    logged_in(k_vsftpd_login, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /media/video clips/huge movie.mkv
        S: 150 Opening BINARY mode data connection (5368709120 bytes)
        D: lots of data
    )");
    sv.add(c.script);
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/media/video clips/huge movie.mkv", 0, 1, msg,
                                sizeof msg),
              KXFTPC_OK)
        << msg;
    // The data connection is kept before aborting, to check afterwards that it was closed.
    script::conn *data = sv.data;
    EXPECT_EQ(kxftpc_abort_xfer(&ss.s, msg, sizeof msg), c.rc);
    EXPECT_STREQ(msg, c.rc ? c.msg : msg);
    EXPECT_FALSE(data->open) << "the data connection is closed first";
    EXPECT_EQ(ss.s.xfer.running, 0);
    // Only a clean abort keeps the session.
    EXPECT_EQ(ss.s.connected, c.rc == KXFTPC_OK);
    EXPECT_PLAYED(sv);
}

INSTANTIATE_TEST_SUITE_P(scripts, aborts, ::testing::ValuesIn(k_aborts),
                         [](const auto &i) { return std::string(i.param.name); });

/* A server still busy with the transfer reads no command (ftp-srv): the abort does not wait
 * the whole I/O time-out for it, but gives the session up after a second. */
int waiting_read(void *ctx, void *h, void *buf, int cap, int timeout)
{
    // Stands in for a server that goes quiet. Once the control connection has handed out
    // everything scripted, nothing has mismatched, and the script ended in the silent state, a
    // read sleeps the full timeout it was offered and returns -2. Every other read goes to the
    // scripted transport.
    script::conn *c = (script::conn *)h;
    if (c->control && c->off == c->out.size() && c->sv->mismatch.empty() && c->end == "silent") {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        return -2;
    }
    return script::t_read(ctx, h, buf, cap, timeout);
}

TEST(abort_wait, silent_server_is_given_up_after_a_second)
{
    kxftpc_transport waiting = script::k_script;
    waiting.read = waiting_read;
    server sv;
    script::g_server = &sv;
    session ss(&waiting);
    char msg[512];
    sv.add(k_vsftpd_login).add(R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /a
        S: 150 Here comes the file.
        C: ABOR
    )");
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/a", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    kxftpc_limits_t saved = kxftpc_limits;
    // A ten-second I/O limit, so an abort that waited the whole io_ms would break the upper bound.
    kxftpc_limits.io_ms = 10000;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kxftpc_abort_xfer(&ss.s, msg, sizeof msg), KXFTPC_E_CONN);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    kxftpc_limits = saved;
    EXPECT_STREQ(msg, "ABOR: no answer within 1000 ms (the server is still busy with the transfer)");
    // Between 900 and 3000 ms: the one-second wait, with room for scheduling.
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(ss.s.connected, 0);
}

/* ProFTPD over TLS hangs up when a data connection is closed under its TLS writes. A session
 * that saw it sends ABOR first from then on, and reads the data connection until the server
 * ends it; a plain session never does. */
TEST_F(fixture, tls_abort_that_lost_the_server_sends_abor_first_from_then_on)
{
    const char *transfer = R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /a
        S: 150 Opening BINARY mode data connection
        D: the film goes on and on
    )";
    logged_in(k_vsftpd_login, transfer);
    // prot_p is set by hand after login, standing in for a protected session.
    ss.s.prot_p = 1;
    // The server hangs up on ABOR, which makes the session set abor_first.
    sv.add("C: ABOR\n! close");
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/a", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(kxftpc_abort_xfer(&ss.s, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_STREQ(msg, "control connection closed by the server");
    EXPECT_EQ(ss.s.abor_first, 1);

    // The server expects a new connection, the login and the same transfer again; this time the
    // ABOR is answered.
    sv.add("! reconnect").add(k_vsftpd_login).add(transfer).add(R"(
        C: ABOR
        S: 426 Transfer aborted. Data connection closed
        S: 226 Abort successful
    )");
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    // prot_p is set again for the new login.
    ss.s.prot_p = 1;
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/a", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    script::conn *data = sv.data;
    EXPECT_EQ(kxftpc_abort_xfer(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    // off reaching the end of out shows that the scripted data was all taken before the data
    // connection was closed.
    EXPECT_EQ(data->off, data->out.size()) << "the data connection was closed before the server ended it";
    EXPECT_PLAYED(sv);
}

TEST_F(fixture, abort_without_transfer_sends_nothing)
{
    logged_in(k_vsftpd_login);
    // Counts what the server has received so far, to show the abort adds nothing.
    size_t before = sv.sent.size();
    EXPECT_EQ(kxftpc_abort_xfer(&ss.s, msg, sizeof msg), KXFTPC_OK);
    EXPECT_EQ(sv.sent.size(), before);
}

/* Whatever a session does next, a running transfer is aborted first: ABOR goes in front of the
 * next command, in the same write, and servers answer it before that command. */
TEST_F(fixture, next_command_aborts_running_transfer)
{
    // A read of /a is running when the size of /b is asked, so ABOR's 426 and 225 come before
    // SIZE's 213. The EPSV sent along with SIZE opens the connection that the read of /b then
    // uses, so that read sends RETR alone. The listing of / aborts the second read the same way;
    // its 226 without a 150 is an empty listing.
    logged_in(k_vsftpd_login, R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /a
        S: 150 Here comes the file.
        C: ABOR
        S: 426 Failure writing network stream.
        S: 225 No transfer to abort.
        C: SIZE /b
        S: 213 5
        C: CWD /b
        S: 550 Failed to change directory.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30428|)
        C: RETR /b
        S: 150 Here comes the file.
        C: ABOR
        S: 225 No transfer to abort.
        C: CWD /
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30429|)
        C: LIST
        S: 226 Directory send OK.
    )");
    int64_t size;
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/a", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    ASSERT_EQ(kxftpc_do_size(&ss.s, "/b", &size, msg, sizeof msg), KXFTPC_OK) << msg;
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/b", 0, 2, msg, sizeof msg), KXFTPC_OK) << msg;
    kxftpc_entries e = {};
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    kxftpc_entries_free(&e);
    EXPECT_PLAYED(sv);
}

/* -------------------------------------------------------------------- */
/*  Replies out of step                                                 */
/* -------------------------------------------------------------------- */

struct step_case {
    const char *name;
    char op;              /* 'L' list /media, 'S' size /a, 'R' read /a from 0, 'Z' size /a
                             (213 7) then size /b */
    const char *script;   /* after login */
    const char *msg;
    int chunk = 4096;     /* control bytes per read: a reply in a packet of its own */
};

// Every case fails with KXFTPC_E_CONN and the given message. Chunk 7 is exactly "213 7" or "550 x"
// with CRLF, so the surplus 229 arrives in a later read. Chunk 33 is "550 Failed to change
// directory." with CRLF, one 550 per read. A reply that cannot answer its command, one waiting
// before the command, and one more than the commands asked for all count as out of order.
const step_case k_steps[] = {
    /* CWD and EPSV travel together, so a reply left over is taken as EPSV's. */
    {"stale_reply_left_before_a_command", 'L', R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        S: 226 Transfer complete.
        C: EPSV
        C: LIST
    )", "EPSV: the server's replies were out of order (\"226 Transfer complete.\" cannot answer "
        "it)"},
    {"reply_for_a_command_never_sent", 'L', R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 250 Directory successfully changed.
        C: LIST
    )", "EPSV: the server's replies were out of order (\"250 Directory successfully changed.\" "
        "cannot answer it)"},
    {"225_to_cwd", 'L', R"(
        C: CWD /media
        S: 225 ABOR command successful
        C: EPSV
        C: LIST
    )", "CWD: the server's replies were out of order (\"225 ABOR command successful\" cannot "
        "answer it)"},
    {"229_to_size", 'S', R"(
        C: SIZE /a
        C: CWD /a
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
    )", "SIZE: the server's replies were out of order (\"229 Entering Extended Passive Mode "
        "(|||30427|)\" cannot answer it)"},
    {"preliminary_to_size", 'S', R"(
        C: SIZE /a
        C: CWD /a
        C: EPSV
        S: 150 Here comes the file.
    )", "SIZE: the server's replies were out of order (\"150 Here comes the file.\" cannot "
        "answer it)"},
    {"229_to_list", 'L', R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 229 Entering Extended Passive Mode (|||30428|)
    )", "LIST: the server's replies were out of order (\"229 Entering Extended Passive Mode "
        "(|||30428|)\" cannot answer it)"},
    {"257_ends_a_listing", 'L', R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: -rw-r--r--    1 0        0             100 Mar 04  2019 old.avi
        S: 257 "/" is the current directory
    )", "LIST: the server's replies were out of order (\"257 \"/\" is the current directory\" "
        "cannot answer it)"},
    /* A reply sent twice, the second in its own packet after the first was read: the next
     * command must not take it for its answer. */
    {"surplus_reply_after_the_answer", 'Z', R"(
        C: SIZE /a
        S: 213 7
        C: CWD /a
        S: 550 x
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        S: 229 Entering Extended Passive Mode (|||30427|)
    )", "SIZE: the server's replies were out of order (a reply was waiting before the command)",
     7},
    /* A link's CWD answered twice: the second 550 was taken for SIZE's answer, and SIZE's own
     * 213 is left over. The listing must not drop the link and call that success. */
    {"link_probe_answered_twice", 'L', R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0               4 Jan 15 10:30 l -> x
        S: 226 Directory send OK.
        C: CWD /media/l
        C: SIZE /media/l
        S: 550 Failed to change directory.
        S: 550 Failed to change directory.
        S: 213 5
    )", "CWD: the server's replies were out of order (a reply more than the commands asked for)",
     33},
    {"350_to_retr", 'R', R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: RETR /a
        S: 350 Restart position accepted (1000).
    )", "RETR: the server's replies were out of order (\"350 Restart position accepted (1000).\" "
        "cannot answer it)"},
};

void PrintTo(const step_case &c, std::ostream *os)
{
    *os << c.name;
}

class out_of_step : public fixture, public ::testing::WithParamInterface<step_case> {};

/* Out of step is never success: the operation fails with -4, the session is given up, and a
 * fresh login serves the next call. */
TEST_P(out_of_step, fails_and_the_next_login_works)
{
    const step_case &c = GetParam();
    // Set before login, so the whole exchange is read in pieces of this size.
    sv.chunk = c.chunk;
    logged_in(k_vsftpd_login, c.script);
    // After the failure the server expects a new connection and a full login.
    sv.add("! reconnect").add(k_vsftpd_login);
    int rc;
    if (c.op == 'L') {
        kxftpc_entries e = {};
        rc = kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg);
        EXPECT_EQ(e.count, 0u);
        kxftpc_entries_free(&e);
    } else if (c.op == 'S') {
        int64_t size = 7;
        rc = kxftpc_do_size(&ss.s, "/a", &size, msg, sizeof msg);
        EXPECT_EQ(size, -1);
    } else if (c.op == 'Z') {
        int64_t size = -1;
        // The first SIZE succeeds; the surplus reply it left makes the second SIZE fail.
        ASSERT_EQ(kxftpc_do_size(&ss.s, "/a", &size, msg, sizeof msg), KXFTPC_OK) << msg;
        EXPECT_EQ(size, 7);
        rc = kxftpc_do_size(&ss.s, "/b", &size, msg, sizeof msg);
        EXPECT_EQ(size, -1);
    } else {
        rc = kxftpc_start_retr(&ss.s, "/a", 0, 1, msg, sizeof msg);
    }
    EXPECT_EQ(rc, KXFTPC_E_CONN);
    EXPECT_STREQ(msg, c.msg);
    // Being out of step drops the control connection and any data connection.
    EXPECT_EQ(ss.s.connected, 0);
    EXPECT_EQ(ss.s.ctrl.handle, nullptr);
    EXPECT_EQ(ss.s.xfer.conn.handle, nullptr);
    /* A session that still batches takes an EPSV along with SIZE and CWD. */
    sv.add(script::size_lines("/b", "213 42").c_str());
    // A careful session sends no EPSV along with SIZE and CWD.
    if (!ss.s.careful) sv.add("C: EPSV\nS: 229 Entering Extended Passive Mode (|||30430|)");
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    int64_t size = -1;
    EXPECT_EQ(kxftpc_do_size(&ss.s, "/b", &size, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(size, 42);
    EXPECT_PLAYED(sv);
}

INSTANTIATE_TEST_SUITE_P(scripts, out_of_step, ::testing::ValuesIn(k_steps),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace

namespace {

/* -------------------------------------------------------------------- */
/*  Round trips saved                                                   */
/* -------------------------------------------------------------------- */

/* After a login and a first listing of /a (which proves EPSV), steps run in order: "L /x" lists
 * /x, "R /f 100" starts a read of /f at 100, "S /f" asks the size of /f. The script states what
 * is sent together (lines of one batch follow each other before any reply is read), what is
 * skipped, and the careful way after a server that breaks a batch. */
struct trip_case {
    const char *name;
    const char *steps;
    const char *script;
    int rc;            /* of the last step */
    const char *msg;   /* of the last step */
};

// Leaves the session in /a with EPSV answered, the state every trip case starts from.
const char k_first_listing[] = R"(
    C: CWD /a
    S: 250 Directory successfully changed.
    C: EPSV
    S: 229 Entering Extended Passive Mode (|||30427|)
    C: LIST
    S: 150 Here comes the directory listing.
    D: -rw-r--r--    1 0        0             100 Mar 04  2019 f
    S: 226 Directory send OK.
)";

// A refused CWD aborts the LIST behind it. A 425 or 551 to a batched command makes the session
// careful for good. A REST refused after FEAT offered it aborts the RETR riding behind it. PASV's
// 117,49 is port 117*256+49 = 30001. A RETR refused in a batch is asked once more alone. A late
// 426, and an ABOR refusal after the transfer's own 226, are passed over. Three SIZE steps meet
// only two SIZE exchanges.
const trip_case k_trips[] = {
    {"current_folder_is_not_entered_again", "L /a", R"(
        C: EPSV
        C: LIST
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 150 Here comes the directory listing.
        S: 226 Directory send OK.
    )", KXFTPC_OK, ""},
    {"cwd_epsv_and_list_together", "L /b", R"(
        C: CWD /b
        C: EPSV
        C: LIST
        S: 250 Directory successfully changed.
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 150 Here comes the directory listing.
        S: 226 Directory send OK.
    )", KXFTPC_OK, ""},
    {"refused_cwd_breaks_off_the_listing_behind_it", "L /gone", R"(
        C: CWD /gone
        C: EPSV
        C: LIST
        S: 550 Failed to change directory.
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 150 Here comes the directory listing.
        C: ABOR
        S: 426 Failure writing network stream.
        S: 226 Abort successful
    )", KXFTPC_E_NOT_FOUND, "CWD: 550 Failed to change directory."},
    {"server_wanting_the_connection_first_gets_one_command_at_a_time", "L /b L /c", R"(
        C: CWD /b
        C: EPSV
        C: LIST
        S: 250 Directory successfully changed.
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 425 Use PORT or PASV first.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30429|)
        C: LIST
        S: 150 Here comes the directory listing.
        S: 226 Directory send OK.
        C: CWD /c
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30430|)
        C: LIST
        S: 150 Here comes the directory listing.
        S: 226 Directory send OK.
    )", KXFTPC_OK, ""},
    {"passive_reply_in_place_of_cwd_is_out_of_order", "L /b", R"(
        C: CWD /b
        C: EPSV
        C: LIST
        S: 229 Entering Extended Passive Mode (|||30428|)
    )", KXFTPC_E_CONN,
     "CWD: the server's replies were out of order (\"229 Entering Extended Passive Mode "
     "(|||30428|)\" cannot answer it)"},
    {"read_at_0_sends_epsv_and_retr_together", "R /f 0", R"(
        C: EPSV
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 150 Opening BINARY mode data connection.
    )", KXFTPC_OK, ""},
    /* FEAT offered REST STREAM: RETR rides with the first REST; a seek sends ABOR, EPSV, REST
     * and RETR in one write. */
    {"restarts_and_the_abort_before_them_travel_together", "R /f 10 R /f 20", R"(
        C: EPSV
        C: REST 10
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 350 Restart position accepted (10).
        S: 150 Opening BINARY mode data connection.
        C: ABOR
        C: EPSV
        C: REST 20
        C: RETR /f
        S: 426 Failure writing network stream.
        S: 226 Abort successful
        S: 229 Entering Extended Passive Mode (|||30429|)
        S: 350 Restart position accepted (20).
        S: 150 Opening BINARY mode data connection.
    )", KXFTPC_OK, ""},
    /* FEAT offered REST STREAM, so RETR rode with REST: the transfer from the start is broken off. */
    {"rest_offered_then_refused_breaks_off_the_retr_behind_it", "R /f 10", R"(
        C: EPSV
        C: REST 10
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 502 REST not implemented.
        S: 150 Opening BINARY mode data connection.
        C: ABOR
        S: 426 Failure writing network stream.
        S: 226 Abort successful
    )", KXFTPC_E_UNSUPPORTED,
     "REST: 502 REST not implemented. (the server cannot resume: no ranged reads)"},
    {"epsv_refused_in_a_batch_falls_back_to_pasv", "R /f 0", R"(
        C: EPSV
        C: RETR /f
        S: 500 EPSV not understood.
        S: 425 Use PORT or PASV first.
        C: PASV
        S: 227 Entering Passive Mode (192,0,2,10,117,49).
        C: RETR /f
        S: 150 Opening BINARY mode data connection.
    )", KXFTPC_OK, ""},
    {"retr_refused_in_a_batch_is_tried_once_more_alone", "R /gone 0", R"(
        C: EPSV
        C: RETR /gone
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 550 Failed to open file.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30429|)
        C: RETR /gone
        S: 550 Failed to open file.
    )", KXFTPC_E_NOT_FOUND, "RETR: 550 Failed to open file."},
    {"no_connector_yet_then_careful_for_good", "R /f 0 L /b", R"(
        C: EPSV
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 551 No connector setup, send PASV or PORT
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30429|)
        C: RETR /f
        S: 150 Opening BINARY mode data connection.
        C: ABOR
        S: 551 read ECONNRESET
        S: 225 ABOR command successful
        C: PWD
        S: 257 "/a" is the current directory
        C: CWD /b
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30430|)
        C: LIST
        S: 150 Here comes the directory listing.
        S: 226 Directory send OK.
    )", KXFTPC_OK, ""},
    {"transfer_reply_out_of_order", "R /f 0", R"(
        C: EPSV
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 350 Restart position accepted (0).
    )", KXFTPC_E_CONN,
     "RETR: the server's replies were out of order (\"350 Restart position accepted (0).\" "
     "cannot answer it)"},
    /* Each SIZE takes an EPSV along: the read that follows finds its data connection open. */
    {"read_after_a_size_uses_the_data_connection_it_opened", "S /f R /f 0", R"(
        C: SIZE /f
        C: CWD /f
        C: EPSV
        S: 213 100
        S: 550 Failed to change directory.
        S: 229 Entering Extended Passive Mode (|||30428|)
        C: RETR /f
        S: 150 Opening BINARY mode data connection.
    )", KXFTPC_OK, ""},
    /* ProFTPD over TLS answers ABOR before the broken-off transfer's 426. */
    {"late_426_of_an_abort_ahead_is_passed_over", "R /f 0 R /f 100", R"(
        C: EPSV
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 150 Opening BINARY mode data connection.
        C: ABOR
        C: EPSV
        C: REST 100
        C: RETR /f
        S: 226 Abort successful
        S: 426 Transfer aborted. Data connection closed
        S: 229 Entering Extended Passive Mode (|||30429|)
        S: 350 Restarting at 100.
        S: 150 Opening BINARY mode data connection.
    )", KXFTPC_OK, ""},
    /* Twisted has no ABOR: its refusal comes after the transfer's own 226 and is passed over. */
    {"abor_refused_after_the_transfer_ended_is_passed_over", "R /f 0 R /f 100", R"(
        C: EPSV
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 125 Data connection already open, starting transfer
        C: ABOR
        C: EPSV
        C: REST 100
        C: RETR /f
        S: 226 Transfer Complete.
        S: 502 Command 'ABOR' not implemented
        S: 229 Entering Extended Passive Mode (|||30429|)
        S: 350 Restarting at 100.
        S: 150 Opening BINARY mode data connection.
    )", KXFTPC_OK, ""},
    /* A server that refuses RETR at once may reset the data connection it no longer wants
     * (ProFTPD over TLS): the refusal is the answer, and nothing is retried. */
    /* The refusal may be the batch's (ftp-srv's 551 "No connector setup"): asked once more the
     * careful way, a refusal there too is the answer. */
    {"retr_refused_while_its_data_connection_fails", "R /f 0", R"(
        C: EPSV
        ! refuse 192.0.2.10:30428
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 550 Failed to open file.
        C: RETR /f
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30429|)
        C: RETR /f
        S: 550 Failed to open file.
    )", KXFTPC_E_NOT_FOUND, "RETR: 550 Failed to open file."},
    {"size_just_asked_is_not_asked_again", "S /f S /f S /f", R"(
        C: SIZE /f
        C: CWD /f
        C: EPSV
        S: 213 100
        S: 550 Failed to change directory.
        S: 229 Entering Extended Passive Mode (|||30428|)
        C: SIZE /f
        C: CWD /f
        C: EPSV
        S: 213 100
        S: 550 Failed to change directory.
        S: 229 Entering Extended Passive Mode (|||30429|)
    )", KXFTPC_OK, ""},
};

void PrintTo(const trip_case &c, std::ostream *os)
{
    *os << c.name;
}

// Adds step(), which runs one operation on the fixture's session and leaves its message in msg.
struct trips : fixture, ::testing::WithParamInterface<trip_case> {
    /* Runs one step; its result, with msg filled. */
    int step(const std::string &op, const std::string &path, long long at)
    {
        if (op == "L") {
            kxftpc_entries e = {};
            int rc = kxftpc_do_list(&ss.s, path.c_str(), &e, msg, sizeof msg);
            // The entries are freed at once; only the result counts.
            kxftpc_entries_free(&e);
            return rc;
        }
        if (op == "S") {
            int64_t size = -1;
            return kxftpc_do_size(&ss.s, path.c_str(), &size, msg, sizeof msg);
        }
        // Any op other than L or S starts a read, as owner 1.
        return kxftpc_start_retr(&ss.s, path.c_str(), at, 1, msg, sizeof msg);
    }
};

TEST_P(trips, script)
{
    const trip_case &c = GetParam();
    logged_in(k_vsftpd_login, k_first_listing);
    kxftpc_entries e = {};
    // The first listing must succeed before the case's own script is queued.
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/a", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    kxftpc_entries_free(&e);
    sv.add(c.script);
    std::istringstream in(c.steps);
    std::string op, path;
    int rc = KXFTPC_OK;
    // Reads op and path, and for R the offset after them. rc keeps only the last step's result.
    while (in >> op >> path) {
        long long at = 0;
        if (op == "R") in >> at;
        rc = step(op, path, at);
    }
    EXPECT_EQ(rc, c.rc) << msg;
    EXPECT_STREQ(msg, c.msg);
    EXPECT_PLAYED(sv);
    // Every connection error here must leave the session disconnected and careful.
    if (c.rc == KXFTPC_E_CONN) {
        EXPECT_EQ(ss.s.connected, 0) << "the reply stream is lost: log in again";
        EXPECT_EQ(ss.s.careful, 1) << "and from then on one command at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(scripts, trips, ::testing::ValuesIn(k_trips),
                         [](const auto &i) { return std::string(i.param.name); });

/* A login whose FEAT and TYPE I were answered out of order is made again one command at a
 * time, and that session keeps to single commands after it. */
TEST_F(fixture, login_batch_answered_out_of_order_logs_in_again_one_at_a_time)
{
    sv.add(R"(
        S: 220 Odd FTP server
        C: USER anonymous
        S: 230 Login successful.
        C: FEAT
        C: TYPE I
        S: 200 Switching to Binary mode.
        S: 211 End
        ! reconnect
        S: 220 Odd FTP server
        C: USER anonymous
        S: 230 Login successful.
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Switching to Binary mode.
    )");
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(ss.s.careful, 1);
    // Two control connections were dialed: the first login and the one made again.
    EXPECT_EQ(sv.dials.size(), 2u);
    EXPECT_PLAYED(sv);
}

/* Link probes answered out of order (a size where a folder change was answered) lose the
 * session, which is then probed one link at a time. */
TEST_F(fixture, probes_answered_out_of_order_go_careful)
{
    // The probe's CWD gets a 213, which can only answer SIZE.
    logged_in(k_vsftpd_login, R"(
        C: CWD /m
        S: 250 ok
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 go
        D: lrwxrwxrwx 1 0 0 5 Dec 12 16:10 l -> x
        S: 226 ok
        C: CWD /m/l
        C: SIZE /m/l
        S: 213 5
    )");
    kxftpc_entries e = {};
    EXPECT_EQ(kxftpc_do_list(&ss.s, "/m", &e, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_STREQ(msg, "CWD: the server's replies were out of order (\"213 5\" cannot answer it)");
    EXPECT_EQ(ss.s.careful, 1);
    EXPECT_PLAYED(sv);
}

/* A server that throws away what came behind an ABOR in the same write (pure-ftpd when the ABOR
 * meets its transfer loop): the commands get no answer within a second, the session is given
 * up, and from then on, across logins, ABOR travels alone. */
TEST_F(fixture, commands_dropped_behind_an_abor_make_it_travel_alone)
{
    // ABOR goes out with SIZE and CWD of /g behind it. The server answers only the abort, then
    // expects a reconnect.
    logged_in(k_vsftpd_login, R"(
        C: EPSV
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 150 Opening BINARY mode data connection.
        C: ABOR
        C: SIZE /g
        C: CWD /g
        S: 426 ABORT
        S: 226-Transfer aborted
        S: 226 0.302 seconds (measured here), 13.25 Mbytes per second
        ! reconnect
    )");
    // On the new session ABOR is answered first, and only then do SIZE, CWD and EPSV go out
    // together.
    sv.add(k_vsftpd_login).add(R"(
        C: EPSV
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30429|)
        S: 150 Opening BINARY mode data connection.
        C: ABOR
        S: 426 ABORT
        S: 226-Transfer aborted
        S: 226 0.302 seconds (measured here), 13.25 Mbytes per second
        C: SIZE /g
        C: CWD /g
        C: EPSV
        S: 213 5
        S: 550 Failed to change directory.
        S: 229 Entering Extended Passive Mode (|||30430|)
    )");
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/f", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    int64_t size = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kxftpc_do_size(&ss.s, "/g", &size, msg, sizeof msg), KXFTPC_E_CONN);
    // The session is given up well before io_ms, after the one-second wait named in the message.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_STREQ(msg, "ABOR: no answer within 1000 ms to the commands sent behind it (ABOR "
                      "travels alone from now on)");
    EXPECT_EQ(ss.s.connected, 0);
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/f", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(kxftpc_do_size(&ss.s, "/g", &size, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(size, 5);
    EXPECT_EQ(ss.s.careful, 0) << "only ABOR lost its shortcut";
    EXPECT_PLAYED(sv);
}

/* The links of a folder that only the server could tell are remembered: the next listing of
 * that folder sends their probes in its own write, and their answers follow its final reply. A
 * link new since then is probed after the listing; the answers for one gone are read and
 * dropped; another folder's listing in between keeps the memo. */
const char k_media_links[] = R"(
        D: lrwxrwxrwx    1 0        0              12 Dec 12 16:10 dangling -> /nonexistent
        D: lrwxrwxrwx    1 0        0              18 Dec 12 16:10 linkfile.mp3 -> music/song one.mp3
        D: drwxr-xr-x    2 0        0            4096 Dec 12 16:10 music
)";

TEST_F(fixture, probes_ride_with_the_next_listing_of_the_folder)
{
    // The first /media listing probes dangling and linkfile.mp3 after it; music needs no probe.
    // Then comes /other, then /media again. There the remembered probes go out with CWD, EPSV and
    // LIST, and their replies follow the 226. dangling is no longer listed, so its replies are
    // read and dropped; new.mp3 is new, so it is probed after the listing.
    std::string s = std::string(R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
    )") + k_media_links + R"(
        S: 226 Directory send OK.
        C: CWD /media/dangling
        C: SIZE /media/dangling
        C: CWD /media/linkfile.mp3
        C: SIZE /media/linkfile.mp3
        S: 550 Failed to change directory.
        S: 550 Could not get file size.
        S: 550 Failed to change directory.
        S: 213 1234
        C: CWD /other
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30428|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: -rw-r--r--    1 0        0             100 Mar 04  2019 old.avi
        S: 226 Directory send OK.
        C: CWD /media
        C: EPSV
        C: LIST
        C: CWD /media/dangling
        C: SIZE /media/dangling
        C: CWD /media/linkfile.mp3
        C: SIZE /media/linkfile.mp3
        S: 250 Directory successfully changed.
        S: 229 Entering Extended Passive Mode (|||30429|)
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0              18 Dec 12 16:10 linkfile.mp3 -> music/song one.mp3
        D: lrwxrwxrwx    1 0        0              11 Dec 12 16:10 new.mp3 -> /elsewhere
        D: drwxr-xr-x    2 0        0            4096 Dec 12 16:10 music
        S: 226 Directory send OK.
        S: 550 Failed to change directory.
        S: 550 Could not get file size.
        S: 550 Failed to change directory.
        S: 213 1234
        C: CWD /media/new.mp3
        C: SIZE /media/new.mp3
        S: 550 Failed to change directory.
        S: 213 77
    )";
    logged_in(k_vsftpd_login, s.c_str());
    // The expected summaries. dangling, dropped by its probe, never appears.
    const std::pair<const char *, const char *> lists[] = {
        {"/media", "linkfile.mp3 2 0 1234|music 1 1 -1"},
        {"/other", "old.avi 0 0 100"},
        {"/media", "linkfile.mp3 2 0 1234|new.mp3 2 0 77|music 1 1 -1"},
    };
    for (const auto &[folder, want] : lists) {
        kxftpc_entries e = {};
        ASSERT_EQ(kxftpc_do_list(&ss.s, folder, &e, msg, sizeof msg), KXFTPC_OK) << msg;
        EXPECT_EQ(summary(e), want) << folder;
        kxftpc_entries_free(&e);
    }
    EXPECT_PLAYED(sv);
}

/* The first listing of /media, whose link l only the server can tell. */
const char k_media_once[] = R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30427|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0               2 Dec 12 16:10 l -> /x
        S: 226 Directory send OK.
        C: CWD /media/l
        C: SIZE /media/l
        S: 250 Directory successfully changed.
        S: 550 Could not get file size.
        C: CWD /media
        C: EPSV
        C: LIST
        C: CWD /media/l
        C: SIZE /media/l
        S: 250 Directory successfully changed.
        S: 229 Entering Extended Passive Mode (|||30428|)
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0               2 Dec 12 16:10 l -> /x
        S: 226 Directory send OK.
)";

/* A server that throws away what came behind a listing: the session is given up within a
 * second, and on the next login the probes wait for the listing. */
TEST_F(fixture, probes_dropped_behind_a_listing_wait_for_it_from_then_on)
{
    // k_media_once runs through the second listing's replies but holds no answers to the probes
    // sent with it; then the server expects a reconnect.
    logged_in(k_vsftpd_login, (std::string(k_media_once) + "! reconnect\n").c_str());
    // After the new login the probes wait: CWD and SIZE of /media/l come only after the 226.
    sv.add(k_vsftpd_login).add(R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||30429|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0               2 Dec 12 16:10 l -> /x
        S: 226 Directory send OK.
        C: CWD /media/l
        C: SIZE /media/l
        S: 250 Directory successfully changed.
        S: 550 Could not get file size.
    )");
    kxftpc_entries e = {};
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    kxftpc_entries_free(&e);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_STREQ(msg, "LIST: no answer within 1000 ms to the link probes sent with it (they "
                      "wait for the listing from now on)");
    EXPECT_EQ(ss.s.connected, 0);
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    // l is a folder, since its CWD got 250.
    EXPECT_EQ(summary(e), "l 2 1 -1");
    kxftpc_entries_free(&e);
    EXPECT_PLAYED(sv);
}

/* A server that refuses commands while a listing runs (450): the links are probed again after
 * the listing, which stands, and probes wait for the listing from then on. */
TEST_F(fixture, probes_refused_behind_a_listing_are_sent_again_after_it)
{
    // The probes behind the second listing each get 450. They are sent again after the listing's
    // 226 and answered there.
    logged_in(k_vsftpd_login, (std::string(k_media_once) + R"(
        S: 450 CWD: data transfer in progress
        S: 450 SIZE: data transfer in progress
        C: CWD /media/l
        C: SIZE /media/l
        S: 250 Directory successfully changed.
        S: 550 Could not get file size.
    )").c_str());
    for (int i = 0; i < 2; i++) {
        kxftpc_entries e = {};
        ASSERT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), KXFTPC_OK) << msg;
        EXPECT_EQ(summary(e), "l 2 1 -1");
        kxftpc_entries_free(&e);
    }
    // probes_after is now 1, so later probes wait for their listing, and the session stays
    // connected.
    EXPECT_EQ(ss.s.probes_after, 1);
    EXPECT_EQ(ss.s.connected, 1);
    EXPECT_PLAYED(sv);
}

/* A listing that an ABOR rides ahead of takes no probes along: pure-ftpd reads what came behind
 * an ABOR that meets its transfer in pieces, and would answer some of them. */
TEST_F(fixture, probes_wait_for_a_listing_behind_an_abor)
{
    // Only the first listing of k_media_once is kept, cut where the second listing's batch begins.
    std::string s = std::string(k_media_once).substr(0, std::string(k_media_once).find(
                                                        "        C: CWD /media\n        C: EPSV"));
    // The read of /f is still running when the listing comes, so ABOR leads CWD, EPSV and LIST in
    // one batch with no probes. l is probed after the 226.
    logged_in(k_vsftpd_login, (s + R"(
        C: EPSV
        C: RETR /f
        S: 229 Entering Extended Passive Mode (|||30429|)
        S: 150 Opening BINARY mode data connection.
        C: ABOR
        C: CWD /media
        C: EPSV
        C: LIST
        S: 426 Failure writing network stream.
        S: 226 Abort successful
        S: 250 Directory successfully changed.
        S: 229 Entering Extended Passive Mode (|||30430|)
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0               2 Dec 12 16:10 l -> /x
        S: 226 Directory send OK.
        C: CWD /media/l
        C: SIZE /media/l
        S: 250 Directory successfully changed.
        S: 550 Could not get file size.
    )").c_str());
    kxftpc_entries e = {};
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    kxftpc_entries_free(&e);
    ASSERT_EQ(kxftpc_start_retr(&ss.s, "/f", 0, 1, msg, sizeof msg), KXFTPC_OK) << msg;
    ASSERT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(summary(e), "l 2 1 -1");
    kxftpc_entries_free(&e);
    // probes_after stays 0: holding the probes back applied to this listing only.
    EXPECT_EQ(ss.s.probes_after, 0);
    EXPECT_PLAYED(sv);
}

/* The link probes go out before the listing's final reply is read; a listing that then ends
 * badly fails, and the probes' replies behind it leave the session to a new login. */
TEST_F(fixture, probes_sent_before_a_listing_that_ends_badly)
{
    // CWD, EPSV and LIST are answered as a batch, and the listing names one link.
    logged_in(k_vsftpd_login, R"(
        C: CWD /media
        C: EPSV
        C: LIST
        S: 250 Directory successfully changed.
        S: 229 Entering Extended Passive Mode (|||30427|)
        S: 150 Here comes the directory listing.
        D: lrwxrwxrwx    1 0        0               5 Dec 12 16:10 linkdir -> music
        S: 451 Failure reading directory.
        C: CWD /media/linkdir
        C: SIZE /media/linkdir
    )");
    kxftpc_entries e = {};
    // The probes of linkdir went out before the 451 was read. Their answers are still owed, so no
    // entries come back and the session is dropped.
    EXPECT_EQ(kxftpc_do_list(&ss.s, "/media", &e, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_STREQ(msg, "LIST: 451 Failure reading directory.");
    EXPECT_EQ(e.count, 0u);
    EXPECT_EQ(ss.s.connected, 0);
    EXPECT_PLAYED(sv);
}

}  // namespace

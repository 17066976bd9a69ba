// The socket and address helpers, each test case in a private network namespace with only
// loopback up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "../support/LogCapture.h"
#include "TavlexHelper.h"
#include "support/TavlexLib.h"

using namespace enginetest;

namespace {

// The text must be a valid dotted quad, because inet_pton writes nothing into the result for other
// input. The returned address is in network byte order, so it can be compared directly with s_addr
// or sin_addr fields.
in_addr Addr(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// The preset of -1 survives a failed getsockopt, so an option that can't be read doesn't match the
// 0 or 1 a test expects.
int IntOption(int s, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(s, level, option, &value, &length);
    return value;
}

// Zeroed first, so a failed query shows as port 0 and address 0. The port stays in network byte
// order, and callers that need the number apply ntohs.
sockaddr_in LocalName(int s)
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length);
    return sa;
}

// EBADF is the one error that proves the descriptor is closed; any other fcntl failure still
// counts as open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// True once an event is pending within the timeout, false on a timeout or a poll error. The
// datagram stays queued, so a later recv still gets it.
bool Readable(int s, int timeoutMs)
{
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// A plain UDP socket bound to 127.0.0.1 at a port of the system's choice.
int PlainSocket(uint16_t port = 0)
{
    // SO_REUSEADDR is left unset on purpose: FailedBindClosesTheSocket needs this socket to hold
    // its port exclusively, even against a socket that does set the option.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = Addr("127.0.0.1");
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST(SocketHelpers, IsSocketValid)
{
    // Validity goes by sign alone. 0 is a legal descriptor, and 7 passes without having to be
    // open.
    EXPECT_TRUE(TavlexHelper::IsSocketValid(0));
    EXPECT_TRUE(TavlexHelper::IsSocketValid(7));
    EXPECT_FALSE(TavlexHelper::IsSocketValid(-1));
    EXPECT_FALSE(TavlexHelper::IsSocketValid(-2));
}

TEST(SocketHelpers, StringToAddrAcceptsOnlyDottedQuads)
{
    struct Case {
        const char* text;
        int result;
    };
    const Case cases[] = {{"192.168.1.20", 0}, {"127.0.0.1", 0}, {"255.255.255.255", 0}, {"localhost", 5}, {"", 5},
                          {"192.168.1", 5},    {"1.2.3.256", 5}, {"1.2.3.4 ", 5},        {nullptr, 5}};
    for (const Case& c : cases) {
        in_addr out{};
        EXPECT_EQ(TavlexHelper::IPAddress_StringToAddr(c.text, &out), c.result) << (c.text ? c.text : "(null)");
        if (c.result == 0) {
            EXPECT_EQ(out.s_addr, Addr(c.text).s_addr);
        }
    }
}

TEST(SocketHelpers, SendsOnInvalidSocketDoNothing)
{
    LogCapture log;
    const char data[4] = {1, 2, 3, 4};
    // An invalid socket yields 0, not the -1 of a send that was tried and failed, and logs
    // nothing.
    EXPECT_EQ(TavlexHelper::Broadcast(-1, 1510, data, 4), 0);
    EXPECT_EQ(TavlexHelper::SendToAddress(-1, 1510, Addr("127.0.0.1"), data, 4), 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(SocketHelpers, SendToAddressSendsOneDatagram)
{
    LogCapture log;
    const int receiver = PlainSocket();
    const int sender = PlainSocket();
    ASSERT_GE(receiver, 0);
    // The helper takes the port in host byte order, so the bound port is converted back here.
    const uint16_t port = ntohs(LocalName(receiver).sin_port);
    const char data[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(TavlexHelper::SendToAddress(sender, port, Addr("127.0.0.1"), data, 5), 5);
    // Waiting with a limit first keeps the blocking recv below from hanging the test if nothing
    // arrives.
    ASSERT_TRUE(Readable(receiver, 2000));
    char buffer[16];
    EXPECT_EQ(recv(receiver, buffer, sizeof buffer, 0), 5);
    // A failed send: an address that cannot be reached from a namespace with only loopback.
    EXPECT_EQ(TavlexHelper::SendToAddress(sender, port, Addr("203.0.113.9"), data, 5), -1);
    // The log spans both sends, so a count of one also shows that the successful send added no
    // error line of this kind.
    EXPECT_EQ(log.CountPrefix("Socket error ", Verbosity_Error), 1u);
    close(receiver);
    close(sender);
}

TEST(SocketHelpers, ShutdownSocketClosesOnceAndLeavesMinusOne)
{
    LogCapture log;
    int none = -1;
    TavlexHelper::ShutdownSocket(&none);
    TavlexHelper::ShutdownSocket(nullptr);
    EXPECT_EQ(none, -1);
    int s = PlainSocket();
    ASSERT_GE(s, 0);
    // The number is copied because ShutdownSocket overwrites s with -1, and the check that it was
    // really closed needs the old value.
    const int fd = s;
    TavlexHelper::ShutdownSocket(&s);
    EXPECT_EQ(s, -1);
    EXPECT_FALSE(IsOpen(fd));
    // The second call sees -1 and must do nothing. Closing the old number again could hit a
    // descriptor that had since been reused.
    TavlexHelper::ShutdownSocket(&s);
    EXPECT_EQ(s, -1);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(SocketHelpers, ProcessSocketErrorLogsAndKeepsErrno)
{
    LogCapture log;
    // errno is set by hand to stand for a socket call that has just failed; the helper must return
    // that same value after logging it.
    errno = ECONNREFUSED;
    EXPECT_EQ(TavlexHelper::ProcessSocketError(), ECONNREFUSED);
    EXPECT_EQ(log.Count("Socket error " + std::to_string(ECONNREFUSED) + ": " +
                            TavlexHelper::GetSocketErrorText(ECONNREFUSED),
                        Verbosity_Error),
              1u);
    // EINVAL differs from the EBADF being looked up, so either a cleared or an overwritten errno
    // would show.
    errno = EINVAL;
    EXPECT_FALSE(TavlexHelper::GetSocketErrorText(EBADF).empty());
    EXPECT_EQ(errno, EINVAL);
}

TEST(SocketHelpers, CreatorsSetTheirOptions)
{
    LogCapture log;
    const int udp = TavlexHelper::CreateUDPSocket(Addr("127.0.0.1"), 0);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(IntOption(udp, SOL_SOCKET, SO_REUSEADDR), 1);
    // With IP_PMTUDISC_DO the kernel sets the don't-fragment flag, and a datagram too large for
    // the path fails instead of being split.
    EXPECT_EQ(IntOption(udp, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    EXPECT_EQ(LocalName(udp).sin_addr.s_addr, Addr("127.0.0.1").s_addr);
    // Port 0 was requested, so a nonzero port shows that the bind took place and the system picked
    // one.
    EXPECT_NE(LocalName(udp).sin_port, 0);

    const int broadcast = TavlexHelper::CreateSocketForBroadcasting(Addr("127.0.0.1"), 0);
    ASSERT_GE(broadcast, 0);
    EXPECT_EQ(IntOption(broadcast, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(IntOption(broadcast, SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_EQ(LocalName(broadcast).sin_addr.s_addr, Addr("127.0.0.1").s_addr);
    EXPECT_EQ(log.CountPrefix("Socket error", Verbosity_Error), 0u);
    close(udp);
    close(broadcast);
}

// The multicast socket is bound to the group, joined on the local interface, and warns
// exactly when less than 1 MiB of receive buffer was granted (Linux reports twice the grant).
TEST(SocketHelpers, CreateMultiCastJoinsAndReceivesTheGroup)
{
    LogCapture log;
    const int s = TavlexHelper::CreateMultiCast(Addr("127.0.0.1"), 4511, Addr("239.255.42.99"));
    ASSERT_GE(s, 0);
    EXPECT_EQ(LocalName(s).sin_addr.s_addr, Addr("239.255.42.99").s_addr);
    EXPECT_EQ(ntohs(LocalName(s).sin_port), 4511);
    EXPECT_EQ(IntOption(s, IPPROTO_IP, IP_MULTICAST_ALL), 0); // its own group only
    const int size = IntOption(s, SOL_SOCKET, SO_RCVBUF);
    // A reported size of 425984 means 212992 granted, below 1048576, so one warning is due. A
    // reported 2097152 halves to exactly 1048576 and calls for none.
    EXPECT_EQ(log.CountPrefix("[HELPER] ReceiveBuffer size = ", Verbosity_Warning), size / 2 < 1048576 ? 1u : 0u);

    const int sender = PlainSocket();
    const in_addr interface = Addr("127.0.0.1");
    // The outgoing interface must be loopback, where the group was joined; otherwise the send
    // would depend on a multicast route.
    ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface), 0);
    const unsigned char ttl = 1;
    ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
    const char data[3] = {7, 8, 9};
    EXPECT_EQ(TavlexHelper::SendToAddress(sender, 4511, Addr("239.255.42.99"), data, 3), 3);
    EXPECT_TRUE(Readable(s, 2000));
    close(sender);
    close(s);
}

// A group that is not a multicast address cannot be joined: -1 after one error line.
TEST(SocketHelpers, CreateMultiCastRefusesANonGroup)
{
    LogCapture log;
    EXPECT_EQ(TavlexHelper::CreateMultiCast(Addr("127.0.0.1"), 4512, Addr("255.255.255.255")), -1);
    EXPECT_EQ(log.CountPrefix("Socket error ", Verbosity_Error), 1u);
}

// With no descriptor left, each creator fails at its first step with one line that names the
// cause (EMFILE), not the "bad descriptor" of a later call on a socket that never opened.
TEST(SocketHelpers, CreatorsReportWhyNoSocketCouldBeOpened)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // If dup returns 5, descriptors 0 to 4 are in use. A limit of 5 allows numbers up to 4, so the
    // next open fails with EMFILE.
    const int probe = dup(0); // the lowest free descriptor: the new limit leaves none free
    ASSERT_GE(probe, 0);
    close(probe);
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        LogCapture log;
        rlimit none = saved;
        // Only the soft limit is lowered. The hard limit stays as saved, so the process may raise
        // the soft one again without privileges.
        none.rlim_cur = static_cast<rlim_t>(probe);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        const int s = which == 0   ? TavlexHelper::CreateUDPSocket(Addr("127.0.0.1"), 0)
                      : which == 1 ? TavlexHelper::CreateSocketForBroadcasting(Addr("127.0.0.1"), 0)
                                   : TavlexHelper::CreateMultiCast(Addr("127.0.0.1"), 4513, Addr("239.255.42.99"));
        // The limit applies to the whole process, so it is restored before the results are
        // checked: a failed ASSERT leaves the test at once and would otherwise starve later tests.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(s, -1);
        const auto lines = log.Lines();
        // This must be an ASSERT, since the checks below index lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Verbosity_Error);
        EXPECT_EQ(lines[0].text, "Socket error " + std::to_string(EMFILE) + ": " + TavlexHelper::GetSocketErrorText(EMFILE));
    }
}

// A port held without address reuse makes each creator fail at bind, with one error line and
// nothing left open.
TEST(SocketHelpers, FailedBindClosesTheSocket)
{
    const int holder = PlainSocket();
    ASSERT_GE(holder, 0);
    const uint16_t port = ntohs(LocalName(holder).sin_port);
    // A creator's socket will be given this same lowest number, so finding it open after the
    // failed call means the socket leaked. The holder must already be open, or it would take the
    // number itself.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0); // the lowest free descriptor right now
    close(probe);
    // Just the two creators that bind to the local address are tried; CreateMultiCast binds to the
    // group address.
    for (int which = 0; which < 2; ++which) {
        LogCapture log;
        const int s = which == 0 ? TavlexHelper::CreateUDPSocket(Addr("127.0.0.1"), port)
                                 : TavlexHelper::CreateSocketForBroadcasting(Addr("127.0.0.1"), port);
        EXPECT_EQ(s, -1) << which;
        // The colon ends the number, so a longer error number that starts with the same digits
        // doesn't match.
        EXPECT_EQ(log.CountPrefix("Socket error " + std::to_string(EADDRINUSE) + ":", Verbosity_Error), 1u);
        EXPECT_EQ(log.Lines().size(), 1u);
        EXPECT_FALSE(IsOpen(probe)) << "socket left open";
    }
    close(holder);
}

// A reachable server: the address of the routing interface, silently, with nothing sent.
TEST(SocketHelpers, BestLocalAddressOfAReachableServer)
{
    LogCapture log;
    // The listener occupies the default command port so that a datagram sent there during the
    // lookup would be noticed.
    const int listener = PlainSocket(tavlex::kDefaultCommandPort);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(TavlexHelper::GetBestLocalAddress("127.0.0.1"), Addr("127.0.0.1").s_addr);
    EXPECT_EQ(TavlexHelper::GetBestLocalAddress("127.0.0.9"), Addr("127.0.0.1").s_addr);
    EXPECT_TRUE(log.Lines().empty());
    // Nothing should arrive, so a passing run waits the full 50 ms.
    EXPECT_FALSE(Readable(listener, 50));
    close(listener);
}

// Unusable or unreachable servers fall back to the addresses of the host name, with the line
// that their number calls for.
TEST(SocketHelpers, BestLocalAddressFallsBackToTheHostName)
{
    uint32_t addresses[10];
    // The expected outcome depends on the machine, so it is taken from the same lookup: negative
    // when the host name doesn't resolve, 0 when it gives no address, otherwise the number stored.
    const int count = TavlexHelper::GetLocalIPAddresses(addresses, 10);
    for (const char* server : {"not-an-address", "", "203.0.113.7", static_cast<const char*>(nullptr)}) {
        LogCapture log;
        const uint32_t best = TavlexHelper::GetBestLocalAddress(server);
        const std::string name = server ? server : "(null)";
        if (count < 0) {
            EXPECT_EQ(best, tavlex::kNoAddress) << name;
            EXPECT_TRUE(log.Has("[Client] Unable to find local system.", Verbosity_Error));
        } else if (count == 0) {
            EXPECT_EQ(best, tavlex::kNoAddress) << name;
            EXPECT_TRUE(log.Has("[Client] Unable to find local network interface.", Verbosity_Error));
        } else {
            EXPECT_EQ(best, addresses[0]) << name;
            // A single address is used silently; from two upwards exactly one warning is logged,
            // and the first address is still the one returned.
            EXPECT_EQ(log.Lines().size(), count > 1 ? 1u : 0u) << name;
            if (count > 1) {
                EXPECT_TRUE(log.Has("[Client] Detected more than one local network interface. Defaulting to first.",
                                    Verbosity_Warning));
            }
        }
    }
}

TEST(SocketHelpers, LocalAddressesRespectCapacity)
{
    uint32_t all[10];
    const int count = TavlexHelper::GetLocalIPAddresses(all, 10);
    if (count < 0)
        GTEST_SKIP() << "the host name does not resolve here";
    EXPECT_LE(count, 10);
    // The marker value shows any write past the given capacity. With capacity 0 the result is 0
    // even when the host has addresses.
    uint32_t none[1] = {0xDEADBEEF};
    EXPECT_EQ(TavlexHelper::GetLocalIPAddresses(none, 0), 0);
    EXPECT_EQ(none[0], 0xDEADBEEF);
    uint32_t one[2] = {0, 0xDEADBEEF};
    // The result is the number stored, not the number found: with three addresses and capacity 1
    // it is 1, one[0] equals all[0], and the marker in one[1] stays.
    EXPECT_EQ(TavlexHelper::GetLocalIPAddresses(one, 1), count > 0 ? 1 : 0);
    EXPECT_EQ(one[1], 0xDEADBEEF);
    if (count > 0) {
        EXPECT_EQ(one[0], all[0]);
    }
}

} // namespace

// Programs started with argument vectors, the opener, and closing an app by
// its program's name, on real processes; the account owning a loopback
// connection's socket, on real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/process_info.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

// Tries up to 300 times with 10 ms between, so about 3 s at most, and returns as soon as the
// condition holds. Used where a started or closed program takes effect some time after the call.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 300; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Processes, EachArgumentIsOneArgumentAndNoShellReadsIt) {
    TempDir dir;
    auto procs = linux_processes();
    // If a shell read this name, it would cut it at the space and the semicolon and create a file
    // "hacked" in the current directory.
    auto made = dir.path() / "a b; touch $(echo hacked)";
    ASSERT_TRUE(procs->spawn("touch", {made.string()}));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(made); }));
    EXPECT_FALSE(std::filesystem::exists("hacked"));
    // A program that can't be started is reported by spawn itself, not only by the lack of any
    // effect.
    EXPECT_EQ(procs->spawn("/nonexistent/program", {}).error().message(), "No such file or directory");
}

TEST(Processes, TheOpenerGetsTheTargetAsOneArgumentAndItsFailureIsReported) {
    TempDir dir;
    auto opener = dir.path() / "opener";
    auto seen = dir.path() / "seen";
    // The script writes the number of its arguments and the first one, so "1|" at the start proves
    // that the address wasn't split. It ends with status 3 when the argument contains "fail".
    ASSERT_TRUE(write_whole_file(opener,
                                 "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + seen.string() +
                                     "\ncase \"$1\" in *fail*) exit 3;; esac\n",
                                 0755));
    auto procs = linux_processes(opener.string());
    ASSERT_TRUE(procs->open_default("https://example.org/a b?c=$(x)"));
    // No polling is needed: open_default waits for the opener to end, as it must to report its
    // status below.
    EXPECT_EQ(read_file(seen).value_or(""), "1|https://example.org/a b?c=$(x)");
    EXPECT_EQ(procs->open_default("/tmp/fail.txt").error().message(),
              opener.string() + " found no program for it (status 3)");
    EXPECT_EQ(linux_processes("/nonexistent/xdg-open")->open_default("x").error().message(),
              "/nonexistent/xdg-open did not start: No such file or directory");
}

TEST(Processes, CloseAskedEveryProcessOfThatProgram) {
    TempDir dir;
    // The random part makes sure that closing by name hits only the copies started here and no
    // other program on the machine.
    std::string name = "morvik-sleeper-" + random_hex(6);
    auto program = dir.path() / name;
    std::filesystem::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    auto procs = linux_processes();
    ASSERT_TRUE(procs->spawn(program.string(), {"30"}));
    ASSERT_TRUE(procs->spawn(program.string(), {"30"}));
    // Counts processes by the file name of their executable. Entries of /proc that aren't
    // processes, or whose link can't be read, set the error code and are passed over. So is a
    // process that has ended but hasn't been waited for.
    auto count = [&] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
            if (!ec && exe.filename() == name) ++n;
        }
        return n;
    };
    // A new process shows the test's own executable until it has switched to the program, so both
    // must be visible before closing.
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    // The name is given in upper case to show that case doesn't matter. The result is the number
    // of processes asked.
    EXPECT_EQ(procs->close_app(unicode_upper(name), false).value(), 2);
    EXPECT_TRUE(eventually([&] { return count() == 0; }));
    // Finding nothing to close is a result of 0, not an error.
    EXPECT_EQ(procs->close_app(name, true).value(), 0);
}

// A loopback connection made with plain sockets: the listener's end and the
// client's end (the client's socket made as `client_uid`, when given).
struct LoopbackPair {
    // -1 marks a socket that was never made. The constructor returns early on failure, which
    // leaves server at -1 for ok() to report.
    int listener = -1, client = -1, server = -1;
    TcpEnd server_end, client_end;

    LoopbackPair(int family, std::optional<unsigned> client_uid = std::nullopt) {
        // The zeroed address leaves the port at 0, so the system picks a free one. getsockname
        // then reads it back for the connect below.
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        listener = ::socket(family, SOCK_STREAM, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener, 4) != 0)
            return;
        socklen_t got = sizeof(ss);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &got);
        // A socket belongs to the file-system user id of the thread making it.
        if (client_uid) ::setfsuid(*client_uid);
        client = ::socket(family, SOCK_STREAM, 0);
        // Put back right after the socket is made, so that only this one socket belongs to the
        // other account.
        if (client_uid) ::setfsuid(::geteuid());
        // The listening socket's queue completes the connection before accept is called, so one
        // thread can do both sides.
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
        server = ::accept(listener, nullptr, nullptr);
        // Both ends are read from the accepted socket: its own address is the server's end, its
        // peer's address the client's.
        server_end = end_of(server, false);
        client_end = end_of(server, true);
    }
    ~LoopbackPair() {
        // Also right after a constructor that gave up halfway, as sockets never made are passed
        // over.
        for (int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return server >= 0; }

    static TcpEnd end_of(int fd, bool peer) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        if (peer) ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        else ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        TcpEnd e;
        if (ss.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            auto* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
            e.address.assign(b, b + 4);
            e.port = ntohs(a->sin_port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            auto* b = reinterpret_cast<const unsigned char*>(&a->sin6_addr);
            e.address.assign(b, b + 16);
            e.port = ntohs(a->sin6_port);
        }
        return e;
    }
};

TEST(SocketOwner, EachEndOfALoopbackConnectionIsFoundAndAnEndWithNoSocketIsNot) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        LoopbackPair pair(family);
        ASSERT_TRUE(pair.ok());
        // The first argument is the end whose owner is asked for, the second is the other side of
        // the connection. Swapping them asks about the other socket.
        EXPECT_EQ(tcp_socket_owner(pair.client_end, pair.server_end), ::geteuid());
        EXPECT_EQ(tcp_socket_owner(pair.server_end, pair.client_end), ::geteuid());
        TcpEnd gone = pair.client_end;
        // A neighbouring port makes an end that no socket of this connection has. The highest port
        // goes down by one instead, as 65535 + 1 would wrap to 0.
        gone.port = gone.port == 65535 ? 65534 : gone.port + 1;
        EXPECT_EQ(tcp_socket_owner(gone, pair.server_end), std::nullopt);
        // Ends of different families are no connection.
        TcpEnd mixed = pair.server_end;
        // Changes only the length, so an IPv4 address becomes 16 bytes with zeros behind it and an
        // IPv6 one is cut to 4.
        mixed.address.resize(family == AF_INET ? 16 : 4, 0);
        EXPECT_EQ(tcp_socket_owner(pair.client_end, mixed), std::nullopt);
    }
}

TEST(SocketOwner, AClientSocketOfAnotherAccountIsThatAccounts) {
    // Only a privileged process may switch its file-system user id to an unrelated account.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another account";
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        LoopbackPair pair(family, 65534u);
        ASSERT_TRUE(pair.ok());
        // The two ends have different owners here, so an answer taken from the wrong end of the
        // connection would show.
        EXPECT_EQ(tcp_socket_owner(pair.client_end, pair.server_end), 65534u);
        EXPECT_EQ(tcp_socket_owner(pair.server_end, pair.client_end), 0u);
    }
}

}  // namespace
}  // namespace morvik

#pragma once
// Every socket the host opens or accepts is close-on-exec. Asio opens and
// accepts without SOCK_CLOEXEC on Linux, so anything exec'd from the host
// (a library's helper as much as a program a button starts) would otherwise
// keep the host's ports: a listener it holds outlives the host, and the next
// host cannot bind.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace morvik {

// Opens `socket` (a socket or an acceptor of Asio's) for `protocol`,
// close-on-exec from its first moment.
template <class Socket>
boost::system::error_code open_socket(Socket& socket, const typename Socket::protocol_type& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// For a descriptor the host was handed without the flag (an accepted socket).
inline void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace morvik

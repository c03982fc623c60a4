#pragma once
// Facts about the running program and its account.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvik {

// The running program's own file, or none when the system will not say.
std::optional<std::filesystem::path> program_path();

// The account the host runs as, in its standard text form: here the
// effective user id in decimal. Computed once per process; every call gives
// the first call's answer.
const std::optional<std::string>& user_sid();

// The file name of a process's program (such as "obs64"): its executable's
// name, else the first word of its command line, else its short name; none
// when the process is gone.
std::optional<std::string> process_program_name(long pid);

// One end of a TCP connection on this machine: its address (4 bytes for
// IPv4, 16 for IPv6) and port.
struct TcpEnd {
    std::vector<unsigned char> address;
    unsigned port = 0;
};
// The account (user id) that owns the TCP socket of this machine whose own
// end is `local` and whose other end is `remote`, from /proc/net/tcp and
// /proc/net/tcp6 (an IPv4-mapped IPv6 address counts as its IPv4 address);
// none when no such socket is listed.
std::optional<unsigned> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote);

// The pids of the running processes, in the order /proc lists them.
std::vector<long> process_ids();

// The program file names of every running process, in the order the system
// lists them, duplicates kept.
std::vector<std::string> running_processes();

}  // namespace morvik

#pragma once
// Facts about the running program and its account.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// end is `local` and whose other end is `remote`, asked of the kernel's
// socket diagnostics for that one connection, or where those are missing read
// from /proc/net/tcp and /proc/net/tcp6 (an IPv4-mapped IPv6 address counts
// as its IPv4 address); none when no such socket exists.
std::optional<unsigned> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote);

// The Windows program a process runs under Wine or Proton, by its file name
// (such as "EliteDangerous64.exe"): the first argument of its command line
// after the last "\\" or "/", when its program is Wine's loader or that
// argument is a Windows path. None for other processes. `cmdline` is the raw
// /proc command line (arguments ended by NUL bytes).
std::optional<std::string> windows_program_name(std::string_view exe_name, std::string_view cmdline);
// The same for a running process, from /proc.
std::optional<std::string> windows_program_of(std::string_view exe_name, long pid);

// The pids of the running processes, in the order /proc lists them.
std::vector<long> process_ids();

// The program file names of every running process, in the order the system
// lists them, duplicates kept.
std::vector<std::string> running_processes();

}  // namespace morvik

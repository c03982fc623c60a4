#pragma once
// The command line: `morvik-surface` and one of its four subcommands, and the
// record a successful parse yields.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace morvik {

inline constexpr const char* kProgramName = "morvik-surface";
inline constexpr const char* kProgramVersion = "1.0.3";
inline constexpr const char* kDefaultHost = "127.0.0.1:9002";

// `run`: start the host.
struct Run {
    std::string engine;
    std::string listen;
    std::optional<std::filesystem::path> deck;
    std::string window;
    std::optional<std::filesystem::path> window_dir;
    bool dry_run = false;
    bool lan = false;
    bool phone = false;
    std::string lan_listen;
    bool no_mdns = false;
    std::optional<std::string> host_label;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> export_dir;
    bool operator==(const Run&) const = default;
};

// `act`: run one verb through the running host. `params` are the raw "k=v" words.
struct Act {
    std::string verb;
    std::vector<std::string> params;
    std::string host;
    bool operator==(const Act&) const = default;
};

// `press`: fire one deck control's press through the running host.
struct Press {
    std::string control;
    std::string host;
    bool operator==(const Press&) const = default;
};

namespace main {
// `state`: print the running host's state tree, optionally only the keys with a prefix.
struct State {
    std::optional<std::string> prefix;
    std::string host;
    bool operator==(const State&) const = default;
};
}  // namespace main

using CliCommand = std::variant<Run, Act, Press, main::State>;

struct Cli {
    CliCommand command;
};

// What a parse that yields no record ends the program with: help and version
// requests (status 0, text on the standard output) and usage errors (status 2,
// text on the standard error stream).
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

// The definition: the top command with its name, version and about text and
// the four subcommands. A fresh definition on each call.
std::unique_ptr<CLI::App> cli_command();
// Adds `run`, `act`, `press` and `state`, in that order, with their arguments.
CLI::App& cli_args(CLI::App& app);

// Parses `args` (the first word is the program's own path) without ending the
// process: the record, or what the program must print and exit with.
std::expected<Cli, CliExit> cli_try_parse(const std::vector<std::string>& args);

// Parses the process's arguments. Does not return on a usage error, a help
// request or a version request: prints what `cli_try_parse` says and exits.
Cli cli_parse(const std::vector<std::string>& args);

}  // namespace morvik

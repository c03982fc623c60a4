#pragma once
// `run`: the host's start-up and its hand-off to the serve loop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/cli.hpp"
#include "app/stop.hpp"
#include "core/error.hpp"

namespace morvik {

// Starts the host with the `run` options and serves until a console signal
// ends it: success then, or the error that stopped the start-up or the serve
// loop. `end` gets what the stop needs as soon as there is something to
// stop. The caller keeps `run` and `end` alive until the operation has ended.
boost::asio::awaitable<Status> run_host(const Run& run, HostEnd& end);

// The surface and window addresses after the address policy. Without
// `phone` both must begin "127.0.0.1:" or "localhost:" (the latter becomes
// the former); with it both listen on every address at their port.
struct HostAddresses {
    std::string surface;
    std::string window;
};
Result<HostAddresses> address_policy(const std::string& listen, const std::string& window, bool phone);

// The default data folder: "morvik-deck" in the per-user application-data
// folder, or the relative "morvik-deck-data" when there is none.
std::filesystem::path data_dir();

// The host part of the phone link: this PC's first LAN IPv4 address, or
// "127.0.0.1".
std::string phone_link_host();

// The window folder when none is given: "window" beside the program, then
// two folders up from it, then "window" in the working folder; the first
// holding "index.html", else the second (or "window").
std::filesystem::path default_window_dir();
std::filesystem::path default_window_dir_for(const std::optional<std::filesystem::path>& program);

// "bench/dist" beside the window folder.
std::filesystem::path bench_dir_for(const std::filesystem::path& window_dir);

// The port of a surface address (after its last ":"), 9002 when it does not
// read as one.
std::uint16_t surface_port_of(std::string_view surface_address);

}  // namespace morvik

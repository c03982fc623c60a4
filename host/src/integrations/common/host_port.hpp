#pragma once
// Applications reached at a plain host and port on this PC or the local
// network (Firebot, Mix It Up, vMix, REAPER, GoXLR Utility, TeamSpeak): their
// settings record {host, port}, its file, the address rule the Bench's save
// applies, the save and clear, and the Bench's view. Each application gives
// its constants in a `HostPortApp`.
//
// Use:
//   inline constexpr HostPortApp kFirebotApp{"firebot", 7472, "/api/v1", ...};
//   cell.start_once_text(path, host_port_parse);              // at start
//   host_port_save(cell, kFirebotApp, url, clear);            // "app_set"
//   host_port_view(kFirebotApp, cell.copy(), connected, status);  // "app_get"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/common/settings_cell.hpp"

namespace morvik {

struct HostPort {
    std::string host;
    uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

inline constexpr std::string_view kLocalHost = "127.0.0.1";

struct HostPortApp {
    std::string_view id;            // the Bench's id, "firebot"
    uint16_t default_port = 0;      // with host 127.0.0.1 when nothing is saved or typed
    std::string_view address_text;  // "Firebot's address looks like 127.0.0.1:7472"
    std::string_view port_text;     // "Firebot's port is a number, like 7472"
    // Removed from a typed address: every leading "http://" and then every
    // trailing "/" (when `strip_scheme`), then every trailing `trailing_path`.
    bool strip_scheme = true;
    std::string_view trailing_path;
    // A typed address of digits only is a port on 127.0.0.1, and one that
    // the removals leave empty keeps the saved address.
    bool digits_are_port = false;
};

// The address rule on a typed text (trimmed here). None: the text names no
// address, so the saved one stays (or the default is taken).
Result<std::optional<HostPort>> host_port_read(std::string_view text, const HostPortApp& app);

// The settings file's text: an object with "host" (a text) and "port" (a
// whole number 0 to 65535), other members passed over, or an array of the
// two values; refused with what is wrong when a member is missing, given
// twice or of another kind.
Result<HostPort> host_port_parse(std::string_view text);
// The pieces of that reader, for files that add members to the two:
// the file's JSON, an object with no member twice or an array of
// `array_least` to `array_most` values; and the two members.
Result<Json> host_port_json(std::string_view text, size_t array_least, size_t array_most);
Result<HostPort> host_port_of(const Json* host, const Json* port);
// The file's text: two-space indentation, "host" then "port", no line break
// after the closing brace.
std::string host_port_bytes(const HostPort& s);

// The Bench's save of one application. With `clear` the settings go and the
// file is deleted. Otherwise an absent or blank address keeps the saved one
// (or takes 127.0.0.1 and the default port); a typed one must pass the rule.
// A refused address or a failed write changes nothing.
Status host_port_save(SettingsCell<HostPort>& cell, const HostPortApp& app, const std::optional<std::string>& url,
                      bool clear);

// The Bench's view: {"t": "app", "id", "set_up", "url", "has_password":
// false, "connected", "status"}, "url" being "host:port" or the default.
Json host_port_view(const HostPortApp& app, const std::optional<HostPort>& s, bool connected, std::string status);

}  // namespace morvik

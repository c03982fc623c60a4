/*
 * Carries the address of Meld Studio between its file, the shared handle and the Bench. At start
 * the file's bytes go through meld_settings_read into the handle's settings cell, and the
 * supervisor is spawned to work from that cell. A save from the Bench goes into the same cell
 * through meld_app_set, with meld_settings_text giving the file's new text. The remaining
 * functions read the handle or an address to tell the user how the connection stands.
 */
#include "integrations/meld/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/text.hpp"
#include "core/vault.hpp"
#include "integrations/meld/client.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace {

// Counts the members named "url" of the top-level object, without building
// anything.
struct UrlCounter : nlohmann::json_sax<Json> {
    // Objects and arrays both add to the depth, so only a member of an outermost object is met at
    // depth 1: {"a": {"url": 1}, "url": 2} counts one.
    int depth = 0;
    int urls = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth;
        return true;
    }
    bool key(string_t& k) override {
        if (depth == 1 && k == "url") ++urls;
        return true;
    }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth;
        return true;
    }
    bool end_array() override {
        --depth;
        return true;
    }
    // Returning false ends the parse as failed, and url_repeated then answers false: broken text
    // is for the ordinary JSON read to refuse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The parsed object keeps only the last of two "url" members; the bytes
// tell.
bool url_repeated(std::string_view bytes) {
    UrlCounter counter;
    // The two flags demand that nothing follows the value and that comments are errors.
    return Json::sax_parse(bytes, &counter, nlohmann::detail::input_format_t::json, true, false) && counter.urls > 1;
}

bool address_ok(std::string_view address) {
    if (!address.starts_with("ws://") && !address.starts_with("wss://")) return false;
    if (address.size() > 256) return false;
    // utf8_next moves i on by itself; going by whole characters lets spaces outside ASCII be found
    // too.
    for (size_t i = 0; i < address.size();)
        if (is_unicode_space(utf8_next(address, i))) return false;
    return true;
}

}  // namespace

MeldHandlePtr meld_new(StateHandle state) { return std::make_shared<MeldHandle>(std::move(state)); }

void meld_hub_make(IntegrationHub& hub) { hub.meld = meld_new(hub.state); }

// Also false while the hub has no handle yet.
bool meld_hub_set_up(IntegrationHub& hub) { return hub.meld && hub.meld->settings.present(); }

Result<meld::Settings> meld_settings_from_json(const Json& doc) {
    if (doc.is_array()) {
        if (doc.size() != 1 || !doc[0].is_string())
            return std::unexpected(settings_refused("a list holds the address alone, as text"));
        return meld::Settings{doc[0].get<std::string>()};
    }
    if (!doc.is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    const std::string* url = json_member_str(doc, "url");
    if (!url) return std::unexpected(settings_member_refused("url", "text"));
    return meld::Settings{*url};
}

Result<meld::Settings> meld_settings_read(std::string_view bytes) {
    auto doc = plain_json_read(bytes);
    if (!doc) return std::unexpected(std::move(doc).error());
    // Runs after the plain read, so text that is not JSON is reported as such and not as a
    // repeated member.
    if (url_repeated(bytes)) return std::unexpected(settings_refused("\"url\" is given twice"));
    return meld_settings_from_json(*doc);
}

std::string meld_settings_text(const meld::Settings& settings) {
    std::string out = "{\n  \"url\": ";
    json_write_string(out, settings.url);
    out += "\n}";
    return out;
}

void meld_start(const MeldHandlePtr& handle, std::optional<std::filesystem::path> path,
                boost::asio::any_io_executor ex) {
    // A file naming "url" twice holds no settings, which its parsed JSON no
    // longer shows: the reader looks at its text.
    if (!handle->settings.start_once_text(std::move(path), meld_settings_read)) return;
    // Reached only by the call that wins the once-only start; a second supervisor would share the
    // sender and the pending replies with the first. The coroutine's own shared pointer keeps the
    // handle alive.
    boost::asio::co_spawn(ex, meld_supervisor(handle), boost::asio::detached);
}

void meld_set_status(MeldHandle& handle, std::string_view text) { handle.status.set(text); }

// The sender's presence is the one sign of a connection; the status text plays no part.
bool meld_is_connected(MeldHandle& handle) {
    return handle.sender.with([](const std::optional<ChannelSender<std::string>>& s) { return s.has_value(); });
}

std::string meld_address_port(std::string_view address) {
    std::string_view rest = address;
    bool secure = false;
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
        secure = ascii_iequal(rest.substr(0, sep), "wss");
        rest = rest.substr(sep + 3);
    }
    // The path goes first, so that a colon or "@" in it is not taken for part of the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Without this, the colon in "user:word@host" would be read as the start of a port.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    size_t bracket = rest.rfind(']');
    size_t colon = rest.rfind(':');
    // A colon counts only after the closing bracket: "[::1]:13376" gives 13376, while in "[::1]"
    // the last colon belongs to the address and the scheme's default is used.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view port = rest.substr(colon + 1);
        if (!port.empty()) return std::string(port);
    }
    return secure ? "443" : "80";
}

std::string meld_not_meld_text(std::string_view address) {
    return "Something on port " + meld_address_port(address) + " answered, but it isn't Meld Studio.";
}

Json meld_app_info(MeldHandle& handle) {
    // Settings, connection and status are each copied separately, so the view can mix moments when
    // one changes in between.
    std::optional<meld::Settings> settings = handle.settings.copy();
    bool connected = meld_is_connected(handle);
    std::string status = handle.status.get();
    return Json{{"t", "app"},
                {"id", "meld"},
                {"set_up", settings.has_value()},
                {"url", settings ? settings->url : std::string(kMeldDefaultUrl)},
                {"has_password", false},
                {"connected", connected},
                {"status", std::move(status)}};
}

// A clear wins over an address given with it.
Status meld_app_set(MeldHandle& handle, std::optional<std::string> url, bool clear) {
    if (clear) return handle.settings.clear();
    auto make = [&](const std::optional<meld::Settings>& now) -> Result<meld::Settings> {
        // An absent address and one of only spaces are treated alike: the present address stays,
        // or the default is taken when nothing is set up.
        std::string_view typed = url ? trim_space(*url) : std::string_view();
        std::string address;
        if (!typed.empty())
            address = ws_address_normalise(typed, "ws", kMeldDefaultPort);
        else
            address = now ? now->url : std::string(kMeldDefaultUrl);
        // Checked after normalising, on the text that would be stored; a refusal here gives the
        // save no settings to write.
        if (!address_ok(address)) return fail(std::string(kMeldBadAddressText));
        return meld::Settings{std::move(address)};
    };
    return handle.settings.save(make, meld_settings_text);
}

}  // namespace morvik

/*
 * Runs a vMix function for a button. vmix_run_verb checks the settings, asks for a connected
 * handle, compares the input with the last snapshot, sends the request built by
 * vmix_function_query and then polls once more. The first step that fails ends the run with its
 * own error, so nothing is sent for bad settings or a vanished input.
 */
#include "integrations/vmix/verbs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/polled_verbs.hpp"
#include "integrations/vmix/client.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

namespace {

// An empty text passes, so the caller tests for that itself.
bool ascii_alnum(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// At most 256 characters and no control character (empty passes).
bool field_ok(std::string_view s) {
    // The limit counts characters, not bytes: 256 two-byte letters pass, although they take 512
    // bytes.
    if (char_count(s) > 256) return false;
    // utf8_next moves `i` on, which is why the loop has no step of its own.
    for (size_t i = 0; i < s.size();)
        if (is_control(utf8_next(s, i))) return false;
    return true;
}

}  // namespace

std::optional<std::string> vmix_verb_check(std::string_view id, const Json& settings) {
    if (id != "vmix.function") return fmt::format("'{}' is not one of vMix's actions here", id);
    std::string_view function = json_str(settings, "function");
    if (function.empty() || function.size() > 64 || !ascii_alnum(function)) return "choose what vMix does";
    if (!field_ok(json_str(settings, "input"))) return "that input is too long";
    if (!field_ok(json_str(settings, "value"))) return "that value is too long";
    return std::nullopt;
}

// Empty parts are left out altogether: "Fade" with value "500" and no input gives
// "/api/?Function=Fade&Value=500".
std::string vmix_function_query(const Json& settings) {
    std::string path = "/api/?Function=" + url_encode(json_str(settings, "function"));
    if (std::string_view input = json_str(settings, "input"); !input.empty()) path += "&Input=" + url_encode(input);
    if (std::string_view value = json_str(settings, "value"); !value.empty()) path += "&Value=" + url_encode(value);
    return path;
}

boost::asio::awaitable<VerbResult> vmix_run_verb(std::shared_ptr<VmixHandle> h, std::string id, Json settings) {
    if (auto broken = vmix_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    auto s = polled_ready(*h, "vMix is not set up", "vMix is not connected");
    if (!s) co_return std::unexpected(std::move(s).error());
    std::string_view input = json_str(settings, "input");
    if (!input.empty()) {
        std::vector<VmixInput> inputs = vmix_lists(*h);
        // Only an input's key counts as a match, not its number or title.
        bool listed = std::any_of(inputs.begin(), inputs.end(), [&](const VmixInput& i) { return i.key == input; });
        if (!listed) {
            // The error shows the saved name where there is one, as the key means little to the
            // user.
            std::string_view name = json_str(settings, "name");
            co_return std::unexpected(VerbError::stale(StaleKind::Vmix, std::string(name.empty() ? input : name)));
        }
    }
    LanRequest req{"GET", s->host, s->port, vmix_function_query(settings), std::nullopt};
    auto op = lan_request(std::move(req));
    Result<LanAnswer> got = co_await std::move(op);
    // The request's own words ("could not reach …", "… did not answer within 3 seconds").
    if (!got) co_return std::unexpected(error_from_text(got.error().message()));
    // The body comes from outside and may be long, so at most kVmixBodyMost characters of it are
    // shown.
    if (got->status != 200)
        co_return std::unexpected(error_from_text(
            fmt::format("vMix answered {}: {}", got->status, take_chars(got->body, kVmixBodyMost))));
    // Polls at once, so the keys show the function's effect without waiting for the next round.
    // How this check ends does not alter the verb's result: vMix has already answered 200.
    auto check_op = vmix_check(h);
    co_await std::move(check_op);
    co_return VerbResult{};
}

void vmix_verb_family(VerbFamilyTable& table) {
    table.add(RouterFamily::Vmix,
              polled_verb_row(&IntegrationHub::vmix, vmix_verb_check, vmix_run_verb, "vMix is not set up"));
}

}  // namespace morvik

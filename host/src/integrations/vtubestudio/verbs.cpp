/*
 * Turns a deck step for VTube Studio into one API request and waits for its answer.
 * `vts_verb_check` judges the step's settings without a connection; `vts_run_verb` repeats that
 * check, needs a live sender, then looks the target up in the lists last read before it sends
 * anything. The answer is matched through the handle's `pending` under the request's own id. After
 * an expression change the run also asks for the expression list, whose answer the connection's
 * reader takes. `vts_verb_family` puts check, run and connection test in the verb table.
 */
#include "integrations/vtubestudio/verbs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "deck/verb_ids.hpp"
#include "hub/hub.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/vtubestudio/keys.hpp"

namespace morvik {

namespace {

constexpr ReplyTexts kTexts{"VTube Studio is not connected", "VTube Studio went away", "VTube Studio did not answer"};

// An empty setting and one too long get different texts; nothing returned means good. The length
// is counted in characters, so 64 accented letters pass although they take more than 64 bytes.
std::optional<std::string> name_check(const Json& settings, std::string_view key, std::string_view choose,
                                      std::string_view bad) {
    std::string_view v = json_str(settings, key);
    if (v.empty()) return std::string(choose);
    if (char_count(v) > 64) return std::string(bad);
    return std::nullopt;
}

// The name a stale item is shown by: the "name" setting, else the target.
std::string stale_name(const Json& settings, std::string_view key) {
    std::string_view n = json_str(settings, "name");
    return std::string(n.empty() ? json_str(settings, key) : n);
}

}  // namespace

std::optional<std::string> vts_verb_check(std::string_view id, const Json& settings) {
    if (id == "vts.hotkey") return name_check(settings, "hotkey", "choose the hotkey", "that isn't a VTube Studio hotkey");
    if (id == "vts.model") return name_check(settings, "model", "choose the model", "that isn't a VTube Studio model");
    if (id == "vts.expression") {
        std::string_view file = json_str(settings, "file");
        if (file.empty()) return std::string("choose the expression");
        // Sizes here are bytes. The ending alone is 10 bytes, which makes 10 the floor, and either
        // slash is refused so that the setting stays a bare file name.
        if (file.size() < 10 || file.size() > 128 || !file.ends_with(".exp3.json") ||
            file.find_first_of("/\\") != std::string_view::npos)
            return fmt::format("'{}' isn't an expression file", file);
        // An absent "do" passes; the run then toggles.
        if (const std::string* d = json_member_str(settings, "do"); d && *d != "toggle" && *d != "on" && *d != "off")
            return fmt::format("'{}' is not toggle, on or off", *d);
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of VTube Studio's actions here", id);
}

boost::asio::awaitable<VerbResult> vts_run_verb(std::shared_ptr<VtsHandle> h, std::string id, Json settings) {
    if (auto broken = vts_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    // A copy, so the handle's lock is not held while the run waits; the same sender carries the
    // later list request.
    std::optional<ChannelSender<std::string>> sender = h->sender.copy();
    if (!sender) co_return std::unexpected(error_from_text(kTexts.not_connected));
    const VtsLists lists = vts_lists(*h);

    std::string type;
    Json data = Json::object();
    if (id == "vts.expression") {
        std::string file(json_str(settings, "file"));
        bool listed = std::any_of(lists.expressions.begin(), lists.expressions.end(),
                                  [&](const VtsExpression& x) { return x.file == file; });
        if (!listed) co_return std::unexpected(VerbError::stale(StaleKind::Vts, stale_name(settings, "file"), true));
        const std::string* d = json_member_str(settings, "do");
        bool active;
        if (d && *d == "on") active = true;
        else if (d && *d == "off") active = false;
        else {
            // The lists keep `active` false, so a toggle reads the state key under the file's
            // segment instead. A key not set counts as off, and the toggle then switches on.
            const KeySegments segments("vts.expression", lists.expressions,
                                       [](const VtsExpression& x) -> const std::string& { return x.file; });
            std::string key = "vts.expression." + segments.of(file) + ".active";
            active = !h->state->with([&](StateTree& t) { return state_get_bool(t, key).value_or(false); });
        }
        type = "ExpressionActivationRequest";
        data["active"] = active;
        data["expressionFile"] = file;
    } else if (id == "vts.hotkey") {
        std::string hotkey(json_str(settings, "hotkey"));
        bool listed = std::any_of(lists.hotkeys.begin(), lists.hotkeys.end(),
                                  [&](const VtsHotkey& k) { return k.id == hotkey || k.name == hotkey; });
        if (!listed) co_return std::unexpected(VerbError::stale(StaleKind::Vts, stale_name(settings, "hotkey"), true));
        type = "HotkeyTriggerRequest";
        data["hotkeyID"] = hotkey;  // a name too: the text the button holds
    } else {
        std::string model(json_str(settings, "model"));
        bool listed = std::any_of(lists.models.begin(), lists.models.end(),
                                  [&](const VtsModel& m) { return m.id == model; });
        if (!listed) co_return std::unexpected(VerbError::stale(StaleKind::Vts, stale_name(settings, "model"), false));
        type = "ModelLoadRequest";
        data["modelID"] = model;
    }

    // The counter is atomic, so runs at the same time get different ids and each finds its own
    // answer; a counter at 1 gives mk-run-1.
    std::string request_id = "mk-run-" + std::to_string(h->next_id.fetch_add(1));
    std::string frame = vts_request(request_id, type, std::move(data));
    auto exchange = tool_exchange<std::string>(h->pending, request_id, std::move(frame), *sender, kTexts);
    std::expected<Json, VerbError> reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // An answer that arrived can still be a refusal: its message, if there is one, goes into the
    // error.
    if (const std::string* t = json_member_str(*reply, "messageType"); t && *t == "APIError") {
        const Json* d = json_member(*reply, "data");
        co_return std::unexpected(tool_refusal("VTube Studio", type, d ? json_member_str(*d, "message") : nullptr));
    }
    if (id == "vts.expression") {
        // Counted before it is sent, so the reader already knows the list as asked for when the
        // answer comes. The fresh list brings the state keys in line for the next toggle.
        h->expressions_asked_by_verbs.fetch_add(1);
        sender->try_send(vts_expressions_request());
    }
    co_return VerbResult{};
}

void vts_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = vts_verb_check;
    row.run = tool_verb_run<VtsHandle, &IntegrationHub::vtubestudio, vts_run_verb>;
    row.connected = [](IntegrationHub& hub) { return hub.vtubestudio && vts_is_connected(*hub.vtubestudio); };
    table.add(RouterFamily::Vts, std::move(row));
}

}  // namespace morvik

/*
 * Turns single JSON items from Firebot and Mix It Up lists into typed records, one reader per
 * kind. An item whose id or name is unfit gives nullopt, while a missing or wrong lesser member
 * gets a default, so one odd field does not lose the item. Display names are cleaned for showing;
 * ids and names that identify an item are refused when unfit and not altered, apart from the case
 * of a command's id.
 */
#include "integrations/common/app_lists.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace morvik {

namespace {

struct IdName {
    std::string id;
    std::string name;
};

// A Firebot item's id (1 to 128 characters, no control character, as
// written) and its display name (cleaned, else the id).
std::optional<IdName> firebot_id_name(const Json& item) {
    const std::string* id = json_member_str(item, "id");
    if (!id || !text_is_plain(*id, 128)) return std::nullopt;
    const std::string* n = json_member_str(item, "name");
    std::string name = clean_text(n ? *n : *id, 64);
    // Cleaning can leave nothing, so the id stands in and a list entry is not blank.
    if (name.empty()) name = *id;
    return IdName{*id, std::move(name)};
}

double number_or_zero(const Json& item, std::string_view key) {
    const Json* v = json_member(item, key);
    return v ? json_as_number(*v).value_or(0.0) : 0.0;
}

// Keeping "absent" apart from false lets each caller choose its own default: a timer counts as
// inactive, a command as enabled.
std::optional<bool> bool_member(const Json& item, std::string_view key) {
    const Json* v = json_member(item, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// A plain name of 1 to 64 characters that cannot step into a request path.
bool plain_path_name(const std::string* name) {
    // The null test comes first, so callers can pass the result of json_member_str unchecked.
    return name && text_is_plain(*name, 64) && name->find('/') == std::string::npos;
}

std::string text_member(const Json& item, std::string_view key) {
    const std::string* s = json_member_str(item, key);
    return s ? *s : std::string();
}

}  // namespace

std::optional<FirebotPreset> firebot_preset_read(const Json& item) {
    auto in = firebot_id_name(item);
    if (!in) return std::nullopt;
    FirebotPreset p{std::move(in->id), std::move(in->name), {}};
    if (const Json* args = json_member(item, "args"); args && args->is_array()) {
        for (const Json& a : *args) {
            // The limit counts kept arguments, not those looked at: if 2 of the first 18 are
            // unfit, the other 16 are kept and the rest ignored.
            if (p.args.size() == 16) break;
            if (a.is_string() && text_is_plain(a.get_ref<const std::string&>(), 64)) p.args.push_back(a.get<std::string>());
        }
    }
    return p;
}

std::optional<FirebotCounter> firebot_counter_read(const Json& item) {
    auto in = firebot_id_name(item);
    if (!in) return std::nullopt;
    return FirebotCounter{std::move(in->id), std::move(in->name), number_or_zero(item, "value")};
}

std::optional<FirebotTimer> firebot_timer_read(const Json& item) {
    auto in = firebot_id_name(item);
    if (!in) return std::nullopt;
    return FirebotTimer{std::move(in->id), std::move(in->name), bool_member(item, "active").value_or(false)};
}

std::optional<FirebotVariable> firebot_variable_read(const Json& item) {
    const std::string* name = json_member_str(item, "name");
    if (!plain_path_name(name)) return std::nullopt;
    // A variable without "data" is still listed, with the text json_clean_text gives for null.
    const Json* data = json_member(item, "data");
    return FirebotVariable{*name, json_clean_text(data ? *data : Json())};
}

std::optional<FirebotQueue> firebot_queue_read(const Json& item) {
    auto in = firebot_id_name(item);
    if (!in) return std::nullopt;
    const Json* length = json_member(item, "length");
    // An empty optional does not equal false, so this member is true only when "active" is present
    // and false; a queue that does not say is not marked.
    return FirebotQueue{std::move(in->id), std::move(in->name), bool_member(item, "active") == false,
                        length ? json_as_uint(*length).value_or(0) : 0};
}

// Accepts the usual GUID layout of 8-4-4-4-12 hex digits, 32 digits and 4 dashes making 36, in
// either case and without braces.
bool mixitup_command_id_ok(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // std::isxdigit is undefined for negative values, hence the cast to unsigned char below.
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::optional<MixitupCommand> mixitup_command_read(const Json& item) {
    const std::string* id = json_member_str(item, "ID");
    if (!id || !mixitup_command_id_ok(*id)) return std::nullopt;
    MixitupCommand c;
    c.ID = *id;
    // The id is lowered so that two spellings of one GUID become the same text. The fallback name
    // below still uses the id as it was written.
    std::transform(c.ID.begin(), c.ID.end(), c.ID.begin(), [](unsigned char ch) { return std::tolower(ch); });
    c.Name = clean_text(text_member(item, "Name"), 64);
    if (c.Name.empty()) c.Name = *id;
    c.Type = clean_text(text_member(item, "Type"), 32);
    if (c.Type.empty()) c.Type = "Commands";
    // A command that does not state whether it is enabled is taken as enabled.
    c.IsEnabled = bool_member(item, "IsEnabled").value_or(true);
    return c;
}

std::optional<MixitupCounter> mixitup_counter_read(const Json& item) {
    const std::string* name = json_member_str(item, "Name");
    if (!plain_path_name(name)) return std::nullopt;
    return MixitupCounter{*name, number_or_zero(item, "Amount")};
}

// An empty text is kept as an item; only values of other types are dropped.
std::optional<std::string> text_item_read(const Json& item) {
    if (!item.is_string()) return std::nullopt;
    return item.get<std::string>();
}

}  // namespace morvik

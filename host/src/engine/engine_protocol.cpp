#include "engine/engine_protocol.hpp"

namespace morvik {

std::string engine_command_text(const EngineCommand& c) { return json_dump(c); }

std::optional<EngineEvent> engine_event_parse(std::string_view text) {
    auto msg = json_try_parse(text);
    if (!msg) return std::nullopt;
    const std::string* type = json_member_str(*msg, "type");
    if (!type) return std::nullopt;
    EngineEventKind kind;
    if (*type == "levels") kind = EngineEventKind::levels;
    else if (*type == "state_snapshot") kind = EngineEventKind::state_snapshot;
    else if (*type == "state_changed") kind = EngineEventKind::state_changed;
    else if (*type == "persona_request_result") kind = EngineEventKind::persona_request_result;
    else return std::nullopt;
    return EngineEvent{kind, std::move(*msg)};
}

std::optional<uint64_t> engine_index(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    return m ? json_as_uint(*m) : std::nullopt;
}

std::optional<double> engine_number(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    return m ? json_as_number(*m) : std::nullopt;
}

std::optional<bool> engine_bool(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

const std::string* engine_text(const Json& obj, std::string_view key) { return json_member_str(obj, key); }

}  // namespace morvik

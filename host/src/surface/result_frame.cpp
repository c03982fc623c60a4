#include "surface/result_frame.hpp"

namespace morvik {

std::string result_frame(std::string_view control, const Json& ts, std::string_view gesture, Json ok,
                         std::string_view text) {
    Json frame = Json::object();
    frame["t"] = "result";
    frame["c"] = std::string(control);
    frame["ts"] = ts;
    frame["g"] = std::string(gesture);
    frame["ok"] = std::move(ok);
    frame["text"] = std::string(text);
    return json_dump(frame);
}

std::string result_frame_opt(std::string_view control, const Json& ts, std::string_view gesture,
                             const std::optional<std::string>& failure) {
    if (!failure) return result_frame(control, ts, gesture, nullptr, "");
    return result_frame(control, ts, gesture, false, *failure);
}

}  // namespace morvik

#include "surface/result_frame.hpp"

namespace morvik {

std::string result_frame(std::string_view control, const Json& ts, std::string_view gesture, Json ok,
                         std::string_view text) {
    // Written member by member in key order, as the general writer would
    // write the object: every press is answered with one, and building the
    // object first costs more than the rest of the answer.
    std::string out;
    out.reserve(48 + control.size() + gesture.size() + text.size());
    out += R"({"c":)";
    json_write_string(out, control);
    out += R"(,"g":)";
    json_write_string(out, gesture);
    out += R"(,"ok":)";
    if (ok.is_boolean()) out += ok.get<bool>() ? "true" : "false";
    else if (ok.is_null()) out += "null";
    else out += json_dump(ok);
    out += R"(,"t":"result","text":)";
    json_write_string(out, text);
    out += R"(,"ts":)";
    if (ts.is_number_unsigned()) out += std::to_string(ts.get<std::uint64_t>());
    else out += json_dump(ts);
    out += '}';
    return out;
}

std::string result_frame_opt(std::string_view control, const Json& ts, std::string_view gesture,
                             const std::optional<std::string>& failure) {
    if (!failure) return result_frame(control, ts, gesture, nullptr, "");
    return result_frame(control, ts, gesture, false, *failure);
}

}  // namespace morvik

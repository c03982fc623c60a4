/*
 * Builds the texts behind a fake Hue bridge: the settings that point the host at it, and canned
 * answers for its lights, rooms and scenes. The token in the settings is also a path segment in
 * the routes, so the two must change together.
 */
#include "support/peers/fake_hue.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace morvik::test {

std::string hue_bridge_settings(int port) {
    return Json{{"devices",
                 {{{"id", "hue1"},
                   {"kind", "hue"},
                   {"name", "Bridge"},
                   {"host", "127.0.0.1"},
                   {"port", port},
                   {"token", "k"},
                   {"target", ""}}}}}
        .dump();
}

void hue_renumbered(FakeHttpApp& bridge, int count, long round) {
    std::string lights = "{", rooms = "{";
    for (int i = 0; i < count; ++i) {
        // Two rounds share no id as long as count is at most 100000: light 5 of round 2 is 200005.
        const long n = round * 100000 + i;
        lights += fmt::format(R"({}"{}":{{"name":"Light {}","state":{{"on":true,"bri":100}}}})", i ? "," : "", n, i);
        rooms += fmt::format(R"({}"{}":{{"name":"Room {}","type":"Room","state":{{"any_on":true}},"action":{{"bri":9}}}})",
                             i ? "," : "", n, i);
    }
    bridge.on("GET /api/k/lights", 200, lights + "}");
    bridge.on("GET /api/k/groups", 200, rooms + "}");
    bridge.on("GET /api/k/scenes", 200, "{}");
}

}  // namespace morvik::test

#pragma once
// A Hue bridge made of a FakeHttpApp: the lights.json that saves it, and
// answers that list thousands of lights and rooms under new numbers.
#include <string>

#include "support/peers/fake_http_app.hpp"

namespace morvik::test {

// lights.json with one Hue bridge, "hue1", at 127.0.0.1:`port` and the
// token "k".
std::string hue_bridge_settings(int port);

// Has `bridge` list `count` lights and as many rooms, numbered
// round * 100000 + i, and no scenes: a new round renames every id.
void hue_renumbered(FakeHttpApp& bridge, int count, long round);

}  // namespace morvik::test

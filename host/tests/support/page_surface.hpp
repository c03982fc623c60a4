#pragma once
// A surface that shows a deck's main page and sees only what it is answered:
// the frames that keep a page up to date are dropped.
#include <cstdint>
#include <memory>

#include "support/surface_client.hpp"

namespace morvik::test {

inline std::unique_ptr<SurfaceClient> page_surface(std::uint16_t port) {
    auto c = std::make_unique<SurfaceClient>(port);
    c->drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "registered", "hello"});
    c->send(R"({"t":"register","caps":{"pages":1}})");
    c->send(R"({"t":"view","page_id":"main"})");
    return c;
}

}  // namespace morvik::test

#pragma once
// How a tool's connection or pass ended: the text the status shows, and
// whether it ended on a message longer than the host takes, which sets the
// longer back-off. The kind is a value of its own, so rewording a text never
// changes a wait.
#include <string>
#include <utility>

#include "core/error.hpp"

namespace morvik {

struct ToolEnd {
    ToolEnd() = default;
    ToolEnd(std::string t) : text(std::move(t)) {}  // NOLINT: any text ends a connection
    ToolEnd(const char* t) : text(t) {}              // NOLINT
    ToolEnd(const Error& e) : text(e.message()) {}   // NOLINT: a failure ends it with its message
    std::string text;
    bool too_big = false;
};

}  // namespace morvik

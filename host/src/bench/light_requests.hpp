#pragma once
// The Bench's lights page: "lights_get", "lights_add", "lights_remove" and
// "lights_scan". Adding, removing and scanning wait on the network (a scan
// about 4 s): each suspends only the session that asked.
#include <span>

#include "bench/dispatch.hpp"

namespace morvik {

std::span<const BenchBranch> light_request_branches();

}  // namespace morvik

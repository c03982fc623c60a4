#pragma once
// The Bench's Twitch panel: "twitch_get" (the view), "twitch_begin" (a
// device code, waiting on Twitch), "twitch_sign_out" and "twitch_open" (the
// activation page in the PC's browser, off the I/O threads).
#include <span>

#include "bench/dispatch.hpp"

namespace morvik {

std::span<const BenchBranch> twitch_request_branches();

}  // namespace morvik

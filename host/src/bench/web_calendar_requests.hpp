#pragma once
// The Bench's web value try ("web_try") and calendar requests
// ("calendar_get", "calendar_add", "calendar_remove", "calendar_open"). The
// try and the add wait on the network and the open on the browser: each
// suspends only the session that asked.
#include <span>

#include "bench/dispatch.hpp"

namespace morvik {

std::span<const BenchBranch> web_calendar_branches();

}  // namespace morvik

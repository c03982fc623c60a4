#pragma once
// The Bench's pairing and phone-link requests: "pair_begin", "pair_decide",
// "pair_remove", "pair_list", "pair_waiting" and "phone_info". None of them
// waits.
#include <span>

#include "bench/dispatch.hpp"

namespace morvik {

std::span<const BenchBranch> pairing_branches();

}  // namespace morvik

#pragma once
// The Bench's integration page: "integrations_get", "integrations_set",
// "app_get", "app_set", "obs_get" and "obs_set". None of them waits; the
// saves and clears write or delete one small settings file.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bench/dispatch.hpp"
#include "core/error.hpp"

namespace morvik {

std::span<const BenchBranch> integration_setup_branches();

// {"t":"integrations","list":[...]} for the newest deck and what is set up.
Json integrations_get_reply(IntegrationHub& hub);
// Forgets what one integration keeps on this PC (settings, sounds, feeds).
Status integration_forget(IntegrationHub& hub, std::string_view id);
// The connection form of one application, or the error reply.
Json app_get_reply(IntegrationHub& hub, std::string_view id);
// Saves or clears one application's connection settings.
Status app_setup_set(IntegrationHub& hub, std::string_view id, std::optional<std::string> url,
                     std::optional<std::string> password, bool clear);

}  // namespace morvik

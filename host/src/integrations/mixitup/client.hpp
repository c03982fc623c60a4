#pragma once
// Mix It Up's poll: every 2 seconds a version probe, the command list and
// the counter list over its developer API, published as "mixitup." keys and
// kept in the handle.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "integrations/mixitup/settings.hpp"

namespace morvik {

boost::asio::awaitable<void> mixitup_refresh(std::shared_ptr<MixitupHandle> h);

// The commands of the commands page's answer: the first 500 the reader
// takes, sorted stably by lower-case type, then lower-case name.
std::vector<MixitupCommand> mixitup_commands_read(const Json& answer);
// The first 500 counters of the counters page's answer.
std::vector<MixitupCounter> mixitup_counters_read(const Json& answer);

}  // namespace morvik

#pragma once
// A fader move: "abs" sets a tile's position, "delta" nudges it from the
// value the state tree holds. The clamped position goes as "pos" into the
// settings of the tile's write action, through the integration router or the
// engine link. The answer that moves the surface comes back by the state tree
// and the next patch, never from here.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/hub.hpp"

namespace morvik {

struct CompiledPage;

// Success, or the text the session sends in its error frame.
using FaderResult = std::expected<void, std::string>;

boost::asio::awaitable<FaderResult> fader_move(HubHandle hub, std::shared_ptr<const CompiledPage> page,
                                               std::string control, double value, bool nudge);

}  // namespace morvik

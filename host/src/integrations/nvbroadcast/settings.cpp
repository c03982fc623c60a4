/*
 * Builds the handle with its port source and blocking pool, and gives locked reads of its session
 * and effects.
 */
#include "integrations/nvbroadcast/settings.hpp"

#include "core/blocking.hpp"
#include "integrations/nvbroadcast/gateway.hpp"

namespace morvik {

std::shared_ptr<NvbHandle> nvb_new() {
    auto h = std::make_shared<NvbHandle>();
    auto port_file = std::make_shared<WatchedFile>("nvbroadcast", kNvbPortFileMost);
    // The callback shares ownership of the watched file, so the same one serves each port reading
    // for as long as the callback lives.
    h->port_source = [port_file] { return nvb_gateway_port(*port_file); };
    h->pool = blocking_pool_new(2);
    return h;
}

bool nvb_is_connected(NvbHandle& h) {
    std::lock_guard lk(h.session_mu);
    return h.session.has_value();
}

std::vector<NvbEffectState> nvb_effects(NvbHandle& h) {
    std::lock_guard lk(h.effects_mu);
    return h.effects;
}

}  // namespace morvik

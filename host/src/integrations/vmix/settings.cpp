/*
 * Binds vMix's handle, its check and its app description to the shared code for polled apps;
 * vmix_start hands over vmix_check to be run at kVmixPollPeriod, and the other functions read or
 * change the same handle.
 */
#include "integrations/vmix/settings.hpp"

#include "integrations/vmix/client.hpp"

namespace morvik {

std::shared_ptr<VmixHandle> vmix_new(StateHandle state) { return std::make_shared<VmixHandle>(std::move(state)); }

void vmix_start(const std::shared_ptr<VmixHandle>& h, std::optional<std::filesystem::path> path,
                boost::asio::any_io_executor ex) {
    polled_start(h, std::move(path), std::move(ex), vmix_check, kVmixPollPeriod);
}

bool vmix_is_connected(const VmixHandle& h) { return polled_is_connected(h); }

std::vector<VmixInput> vmix_lists(const VmixHandle& h) { return h.lists.copy().inputs; }

Json vmix_app_info(const VmixHandle& h) { return polled_app_info(h, kVmixApp); }

Status vmix_app_set(VmixHandle& h, const std::optional<std::string>& url, bool clear) {
    return polled_app_set(h, kVmixApp, url, clear);
}

}  // namespace morvik

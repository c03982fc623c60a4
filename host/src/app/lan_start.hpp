#pragma once
// The phase of `run` that opens the host to devices other than the PC: the
// phone browser's link (--phone) and, with --lan, the host identity, the
// pairing hub, the TLS listener for paired phones and the mDNS record.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/cli.hpp"
#include "app/mdns.hpp"
#include "core/error.hpp"

namespace morvik {

struct IntegrationHub;

// With --phone: a new key, the link "http://<PC>:<window port>/?k=<key>&s=<surface port>",
// its QR code, the five banner lines, and the rig in the hub's phone slot.
void phone_link_start(const Run& run, const std::string& surface_address, const std::string& window_address,
                      IntegrationHub& hub);

// With --lan: the identity (its error ends the run), the label, the pairing
// hub, the TLS configuration, the bound listener and its accept loop, then
// the mDNS record unless --no-mdns. The record's handle when one was made.
boost::asio::awaitable<Result<std::optional<MdnsHandle>>> lan_start(const Run& run,
                                                                    const std::filesystem::path& data,
                                                                    std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik

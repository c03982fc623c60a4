/*
 * Lets the Bench pair phones over the local network and look up the phone browser's address. Each
 * handler does its work inside the hub's guarded access to the pairing object or the phone rig, so
 * that object can't be swapped out halfway through a request. A null pairing or an empty rig means
 * the feature is off. Pairing runs from begin, through polling for a waiting request, to a
 * decision that names the phone by its "fp"; listing and removal work on what those decisions
 * saved.
 */
#include "bench/pairing.hpp"

#include <fmt/format.h>

#include "bench/dispatch.hpp"
#include "core/vault.hpp"
#include "lan/identity.hpp"
#include "lan/pairing.hpp"
#include "hub/hub.hpp"

namespace morvik {

namespace {

Json pair_begin_request(IntegrationHub& hub, const Json&) {
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        if (!pairing) return error_reply("Pairing is off. Restart the Morvik Deck host with --lan, then click Pair a device.");
        // The port is read while the pairing access is still held, so code that needs both must
        // take them in this order too. Until a port is set, the default is used.
        std::uint16_t port = hub.lan_port.copy().value_or(kDefaultLanPort);
        return pair_begin(*pairing, port);
    });
}

Json pair_decide_request(IntegrationHub& hub, const Json& request) {
    const std::string fp = bench::json_str(request, "fp");
    const bool allow = bench::json_flag(request, "allow");
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        if (!pairing) return error_reply("Pairing is off. Restart the Morvik Deck host with --lan.");
        // There are three outcomes: an error means the save failed, false means no open request
        // matches this fp, and true means the decision was taken. The error must be tested first,
        // because only a successful result may be dereferenced.
        auto decided = pair_decide(*pairing, fp, allow);
        if (!decided)
            return error_reply(fmt::format("Morvik Deck couldn't save the pairing ({}), so the phone is not paired. "
                                           "Check the data folder, then click Pair a device to try again.",
                                           error_chain_text(decided.error())));
        if (!*decided) return error_reply("That pairing request is no longer open. Click Pair a device to start again.");
        // A refusal is a successful decision as well, so the Bench has to look at "allow" and not
        // just at the reply's type.
        return Json{{"t", "pair_decided"}, {"fp", fp}, {"allow", allow}};
    });
}

Json pair_list_request(IntegrationHub& hub, const Json&) {
    // Unlike the other pairing requests, this one answers with an empty list when pairing is off,
    // not with an error.
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        Json devices = Json::array();
        if (pairing)
            for (auto& row : paired_list(*pairing->identity))
                devices.push_back(Json{{"fp", row.fp}, {"nickname", row.nickname}, {"paired_at", row.paired_at}});
        return Json{{"t", "pair_list"}, {"devices", std::move(devices)}};
    });
}

Json pair_remove_request(IntegrationHub& hub, const Json& request) {
    const std::string fp = bench::json_str(request, "fp");
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        if (!pairing) return error_reply("Pairing is off. Restart the Morvik Deck host with --lan.");
        // As with a decision, an error means nothing could be saved and false means the fp wasn't
        // in the list, so each gets its own text.
        auto removed = pair_remove(*pairing, fp);
        if (!removed)
            return error_reply(fmt::format("Morvik Deck couldn't save the paired devices ({}), so the phone is still "
                                           "paired. Check the data folder, then try again.",
                                           error_chain_text(removed.error())));
        if (!*removed) return error_reply("That phone isn't paired with this PC.");
        return Json{{"t", "pair_removed"}, {"fp", fp}};
    });
}

Json pair_waiting_request(IntegrationHub& hub, const Json&) {
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        if (!pairing) return error_reply("Pairing is off. Restart Morvik Deck on this PC with --lan, then pair again.");
        return Json{{"t", "pair_waiting"}, {"request", pair_waiting(*pairing)}};
    });
}

Json phone_info_request(IntegrationHub& hub, const Json&) {
    // The phone browser has its own guard and its own switch, so it can be on while pairing is
    // off, and the reverse.
    return hub.phone_link.with([&](std::optional<PhoneRig>& rig) -> Json {
        if (!rig) return error_reply("Phone browser is off. Restart the Morvik Deck host with --phone to use it.");
        return Json{{"t", "phone_info"}, {"url", rig->url}, {"qr_svg", rig->qr_svg}};
    });
}

// A decision and a removal write the paired list, and the list reads it
// when the user changed it: off the I/O thread.
constexpr BenchBranch kPairingBranches[] = {
    {"pair_begin", pair_begin_request},
    {"pair_decide", pair_decide_request, nullptr, nullptr, true},
    {"pair_remove", pair_remove_request, nullptr, nullptr, true},
    {"pair_list", pair_list_request, nullptr, nullptr, true},
    {"pair_waiting", pair_waiting_request},
    {"phone_info", phone_info_request},
};

}  // namespace

std::span<const BenchBranch> pairing_branches() { return kPairingBranches; }

}  // namespace morvik

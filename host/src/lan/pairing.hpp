#pragma once
// Pairing a phone: the single-use offer the Bench opens (its nonce and the
// QR code's address), the one request waiting for the PC's Allow or Deny,
// the short code both sides show, and the pairing texts phones are told.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "lan/identity.hpp"

namespace morvik {

struct IntegrationHub;

// How a waiting request was decided.
enum class PairDecision : std::uint8_t {
    allowed = 0,
    denied = 1,
    superseded = 2,  // a new QR code was made (also: the channel closed)
    not_saved = 3,   // allowed, but the paired devices could not be saved
};

struct PairOffer {
    std::string nonce;  // 16 lower-case hex digits
    std::chrono::steady_clock::time_point expiry;
};

struct PendingPair {
    std::string fp;  // the phone's fingerprint
    std::string nickname;
    std::string sas;
    // The one-shot link to the phone's connection task: one decision, or
    // closed without one (taken as a new QR code).
    ChannelSender<PairDecision> reply;
};

inline constexpr std::chrono::seconds kPairOfferLife{120};
inline constexpr std::chrono::seconds kPairDecisionWait{120};
inline constexpr std::uint16_t kDefaultLanPort = 9010;

// An open connection of a phone, known by the phone's fingerprint: `cut`
// ends it, telling the phone it is no longer paired; `drop` ends it without
// a word (both safe from any thread; `drop` may be empty).
struct PhoneLink {
    std::string fp;
    std::function<void()> cut;
    std::function<void()> drop;
};

struct PairingHub {
    explicit PairingHub(IdentityHandle id) : identity(std::move(id)) {}
    IdentityHandle identity;
    std::mutex offer_mu;
    std::optional<PairOffer> offer;
    std::mutex pending_mu;
    std::optional<PendingPair> pending;
    // Every phone's open connection, so that a phone taken off the paired
    // list loses its sessions at once.
    std::mutex links_mu;
    std::map<std::uint64_t, PhoneLink> links;
    std::uint64_t links_next = 0;
};

using PairingHandle = std::shared_ptr<PairingHub>;

PairingHandle pairing_hub_new(IdentityHandle id);

// Supersedes a waiting request, opens a new offer and answers the
// "pair_info" object for this PC's LAN addresses.
Json pair_begin(PairingHub& hub, std::uint16_t port);
// The same over given addresses.
Json pair_begin_with(PairingHub& hub, std::uint16_t port, const std::vector<std::string>& addrs);

// "morvik://pair?v=1&fp=<16>&a=<addrs>&p=<port>&n=<nonce>".
std::string pair_address(std::string_view host_fp, const std::vector<std::string>& addrs, std::uint16_t port,
                         std::string_view nonce);

// Uses up the open offer when `nonce` is its own and it has not expired.
bool pair_offer_take(PairingHub& hub, std::string_view nonce);
// Error "another pairing is already awaiting approval" when one waits (the
// given request is dropped, closing its channel).
Status pair_pending_set(PairingHub& hub, PendingPair pending);
void pair_pending_clear(PairingHub& hub, std::string_view fp);
// True when a request with this fingerprint waited and was decided. On
// Allow the phone is saved first; when that fails the phone is told so and
// the error comes back (the phone is not paired).
Result<bool> pair_decide(PairingHub& hub, std::string_view fp, bool allow);
// {"fp","nickname","sas"} of the waiting request, or null.
Json pair_waiting(PairingHub& hub);

// Keeps a phone's open connection in the hub until `phone_link_drop`; its
// number.
std::uint64_t phone_link_add(PairingHub& hub, PhoneLink link);
void phone_link_drop(PairingHub& hub, std::uint64_t number);
// The phone of `fp` registered again on the connection `keep`: it has left
// every other connection it had (another address after a dropout, its app
// started again), so each is dropped at once and what it held let go. Their
// number.
std::size_t phone_links_replace(PairingHub& hub, std::string_view fp, std::uint64_t keep);
// Takes the phone off the paired list (`paired_remove`) and cuts every open
// connection of that fingerprint; false when it was not on the list. Error: the
// list could not be read or saved, and the phone stays paired.
Result<bool> pair_remove(PairingHub& hub, std::string_view fp);

// The six-character short code of both fingerprints and the nonce.
std::string pair_sas(std::string_view host_fp, std::string_view phone_fp, std::string_view nonce);
// The nickname of a "pair" frame: controls dropped, 32 characters, blank
// gives "Unnamed device".
std::string pair_nickname(const Json& frame);

// Puts `value` on the hub's broadcast channel for the PC's windows.
void window_broadcast(IntegrationHub& hub, const Json& value);

// What the phone is told.
inline constexpr std::string_view kPairUsedText =
    "This QR code has expired or was already used. On your PC, click Pair a device and scan the new QR code.";
inline constexpr std::string_view kPairBusyText =
    "Your PC is still waiting on an earlier pairing request. On your PC, click Pair a device and scan the new QR "
    "code.";
inline constexpr std::string_view kPairTimedOutText =
    "Allow wasn't clicked on your PC within two minutes. On your PC, click Pair a device and scan the new QR code.";
inline constexpr std::string_view kPairDeniedText =
    "Pairing was denied on your PC. To try again, click Pair a device on your PC and scan the new QR code.";
inline constexpr std::string_view kPairSupersededText = "Your PC made a new QR code. Scan the new QR code to pair.";
inline constexpr std::string_view kPairNotSavedText =
    "Your PC couldn't save this pairing. On your PC, click Pair a device and scan the new QR code.";

}  // namespace morvik

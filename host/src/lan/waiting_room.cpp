/*
 * Keeps the waiting connections in order of arrival and chooses which one to close when a kind is
 * over its limit. admit and advance change the list under mu_, get the leaver's callback from
 * make_room and call it after unlocking, because it may come back into the room. A Place keeps the
 * room alive and takes its entry out on release; if the entry has already gone, its id is not
 * found and nothing happens.
 */
#include "lan/waiting_room.hpp"

#include <algorithm>
#include <map>

namespace morvik {

namespace {

// The two kinds that hold places apart.
bool shown_hello(WaitStage s) { return s != WaitStage::arrived; }

}  // namespace

// The moved-from place loses its room pointer, so its destructor gives nothing back.
WaitingRoom::Place::Place(Place&& o) noexcept : room_(std::move(o.room_)), id_(o.id_) {}

WaitingRoom::Place& WaitingRoom::Place::operator=(Place&& o) noexcept {
    if (this != &o) {
        release();
        room_ = std::move(o.room_);
        id_ = o.id_;
    }
    return *this;
}

void WaitingRoom::Place::advance(WaitStage stage) {
    if (room_) room_->advance(id_, stage);
}

void WaitingRoom::Place::release() {
    if (room_) room_->leave(id_);
    room_.reset();
}

// Needs mu_ held and `comer` already in the list. It may pick `comer` itself, when its address
// holds the most and its other connections are further along. The erase invalidates `comer`.
std::function<void()> WaitingRoom::make_room(std::vector<Entry>::iterator comer) {
    const bool kind = shown_hello(comer->stage);
    std::map<std::string_view, std::size_t> held;  // of the comer's kind, the comer counted
    std::size_t in_kind = 0;
    for (const auto& e : entries_)
        if (shown_hello(e.stage) == kind) {
            ++held[e.address];
            ++in_kind;
        }
    if (in_kind <= (kind ? limits_.handshakes : limits_.arrivals)) return {};
    std::size_t most = 0;
    for (const auto& [address, n] : held) most = std::max(most, n);
    const std::size_t own = held[comer->address];
    auto leaver = entries_.end();
    std::size_t leaver_held = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (shown_hello(it->stage) != kind || it->stage > comer->stage) continue;
        // With a limit of 16, say A holds 10 and B's newcomer is its seventh: own is 7 and most is
        // 10, so B's entries are passed over and A's oldest at the least stage leaves.
        const std::size_t n = held[it->address];
        // An address holding less than the comer's never pays for it, and the
        // comer's own only when no other holds more.
        if (n < own || (it->address == comer->address && own < most)) continue;
        // Entries are in the order they came: the first of a stage is the oldest.
        if (leaver == entries_.end() || n > leaver_held || (n == leaver_held && it->stage < leaver->stage)) {
            leaver = it;
            leaver_held = n;
        }
    }
    if (leaver == entries_.end()) return {};
    auto drop = std::move(leaver->drop);
    entries_.erase(leaver);
    return drop;
}

WaitingRoom::Place WaitingRoom::admit(std::string address, std::function<void()> drop) {
    std::function<void()> leaver_drop;
    Place place;
    {
        std::lock_guard lk(mu_);
        const std::uint64_t id = next_id_++;
        entries_.push_back(Entry{id, std::move(address), WaitStage::arrived, std::move(drop)});
        // `place` is still empty here, so the assignment's release does not call leave, which
        // would lock mu_ again. The room must be owned by a shared_ptr.
        place = Place(shared_from_this(), id);
        leaver_drop = make_room(std::prev(entries_.end()));
    }
    if (leaver_drop) leaver_drop();
    return place;
}

void WaitingRoom::advance(std::uint64_t id, WaitStage stage) {
    std::function<void()> leaver_drop;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
        if (it == entries_.end()) return;
        const bool was_shown = shown_hello(it->stage);
        // A stage never goes back, and room is made only on crossing into the second kind, not on
        // moving from hello to certificate.
        it->stage = std::max(it->stage, stage);
        if (!was_shown && shown_hello(it->stage)) leaver_drop = make_room(it);
    }
    if (leaver_drop) leaver_drop();
}

void WaitingRoom::leave(std::uint64_t id) {
    std::function<void()> drop;  // let go outside the lock: it may hold the connection
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return;
    drop = std::move(it->drop);
    entries_.erase(it);
}

std::size_t WaitingRoom::waiting() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

std::size_t WaitingRoom::waiting_from(const std::string& address) const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == address; }));
}

}  // namespace morvik

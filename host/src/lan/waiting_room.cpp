#include "lan/waiting_room.hpp"

#include <algorithm>
#include <map>

namespace morvik {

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

std::vector<WaitingRoom::Entry>::iterator WaitingRoom::pick_leaver(const std::string& address) {
    std::map<std::string_view, std::size_t> held;
    for (const auto& e : entries_) ++held[e.address];
    const auto own = held.find(address);
    std::size_t share = 0;  // the count of the address that gives up a place
    if (own != held.end() && own->second >= limits_.per_address)
        share = own->second;
    else if (entries_.size() >= limits_.places)
        for (const auto& [a, n] : held) share = std::max(share, n);
    if (share == 0) return entries_.end();
    const bool own_only = own != held.end() && own->second >= limits_.per_address;
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (own_only ? it->address != address : held[it->address] != share) continue;
        // Entries are in the order they came: the first of the lowest stage is the oldest.
        if (best == entries_.end() || it->stage < best->stage) best = it;
    }
    return best;
}

WaitingRoom::Place WaitingRoom::admit(std::string address, std::function<void()> drop) {
    std::function<void()> leaver_drop;
    Place place;
    {
        std::lock_guard lk(mu_);
        auto leaver = pick_leaver(address);
        if (leaver != entries_.end()) {
            leaver_drop = std::move(leaver->drop);
            entries_.erase(leaver);
        }
        const std::uint64_t id = next_id_++;
        entries_.push_back(Entry{id, std::move(address), WaitStage::silent, std::move(drop)});
        place = Place(shared_from_this(), id);
    }
    if (leaver_drop) leaver_drop();
    return place;
}

void WaitingRoom::advance(std::uint64_t id, WaitStage stage) {
    std::lock_guard lk(mu_);
    for (auto& e : entries_)
        if (e.id == id) e.stage = std::max(e.stage, stage);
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

/*
 * Keeps one map entry per key from the first ask until its matching answer, with one mutex held
 * for the whole of each call, so no other thread can act between a look-up and the change that
 * follows.
 */
#include "integrations/common/asked.hpp"

namespace morvik {

bool AskedRequests::ask(std::string_view key, std::string_view id) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = waiting_.try_emplace(std::string(key));
    if (!fresh) {
        it->second.again = true;
        return false;
    }
    it->second.id = std::string(id);
    return true;
}

AskedRequests::Answer AskedRequests::answer(std::string_view key, std::string_view id) {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(std::string(key));
    // A late reply under an older id leaves the entry alone, so the request now waiting can still
    // be answered.
    if (it == waiting_.end() || it->second.id != id) return Answer::unasked;
    const bool again = it->second.again;
    waiting_.erase(it);
    return again ? Answer::again : Answer::answered;
}

void AskedRequests::clear() {
    std::lock_guard lk(mu_);
    waiting_.clear();
}

std::size_t AskedRequests::size() const {
    std::lock_guard lk(mu_);
    return waiting_.size();
}

}  // namespace morvik

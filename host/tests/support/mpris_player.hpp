#pragma once
// A small MPRIS media player for tests: it owns a bus name on a private
// session bus and answers the player interface's properties from fields the
// test sets. It runs its own thread until it goes.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_service.hpp"

namespace morvik::test {

struct PlayerState {
    std::string status = "Playing";  // PlaybackStatus
    std::string title;
    std::vector<std::string> artists;
    bool offers_shuffle = true;  // Shuffle readable and writable
    bool shuffle = false;
    bool offers_loop = true;  // LoopStatus readable and writable
    std::string loop = "None";
    bool refuse_changes = false;  // writes fail
};

class MprisPlayer {
public:
    // "org.mpris.MediaPlayer2.{name}" on the bus at `address`; none with the
    // reason in `why` when it cannot connect.
    static std::unique_ptr<MprisPlayer> start(const std::string& address, const std::string& name, std::string& why);

    template <class F>
    void with(F f) {
        std::lock_guard lk(mu);
        f(state);
    }
    PlayerState copy() {
        std::lock_guard lk(mu);
        return state;
    }

    std::mutex mu;
    PlayerState state;

private:
    std::unique_ptr<BusService> service_;
};

}  // namespace morvik::test

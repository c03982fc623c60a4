#pragma once
// Holds the host's threads at its named race points (core/race_point), so a
// test makes one interleaving of two tasks happen every time: hold a point,
// wait until a thread stands there, do the other task's part, release.
//
// A program that uses the table links in support/race_points.cpp, which
// defines the program's own `race_point` in place of the host's empty one.
// Points call out only in the test build's shared host library; a test that
// holds one starts with MORVIK_NEED_RACE_POINTS(), which skips it in any
// other build.
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace morvik {
// core/race_point: whether the host's points call out in this build.
bool race_points_live();
}  // namespace morvik

namespace morvik::test {

class RacePoints {
public:
    // The one table (support/race_points.cpp). Calling it links in the
    // program's own `race_point`, which takes the place of the host's.
    static RacePoints& get();

    // The next `count` threads that come to `where` (every one, by default)
    // wait there until `release(where)`; later ones pass.
    void hold(const std::string& where, int count = std::numeric_limits<int>::max()) {
        std::lock_guard lk(mu_);
        Point& p = points_[where];
        p.held = true;
        p.to_hold = count;
    }
    // Lets the waiting threads go on, and the later ones pass.
    void release(const std::string& where) {
        {
            std::lock_guard lk(mu_);
            points_[where].held = false;
        }
        cv_.notify_all();
    }
    // Releases every point (a test's end, so no thread stays stuck).
    void release_all() {
        {
            std::lock_guard lk(mu_);
            for (auto& [name, p] : points_) p.held = false;
        }
        cv_.notify_all();
    }
    // How many times a thread came to `where`.
    int arrivals(const std::string& where) {
        std::lock_guard lk(mu_);
        return points_[where].arrivals;
    }
    // True once `where` was reached `n` times in all.
    bool wait_arrivals(const std::string& where, int n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return points_[where].arrivals >= n; });
    }
    // True once a thread waits at `where`.
    bool wait_held(const std::string& where, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return points_[where].waiting > 0; });
    }

    // The host's side.
    void arrive(const char* where) {
        std::unique_lock lk(mu_);
        Point& p = points_[where];
        ++p.arrivals;
        if (p.held && p.to_hold > 0) {
            --p.to_hold;
            ++p.waiting;
            cv_.notify_all();
            cv_.wait(lk, [&] { return !p.held; });
            --p.waiting;
        }
        cv_.notify_all();
    }

private:
    struct Point {
        bool held = false;
        int to_hold = 0;
        int arrivals = 0;
        int waiting = 0;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Point, std::less<>> points_;
};

// Releases every point when the test ends, passed or failed.
struct RacePointsReleased {
    ~RacePointsReleased() { RacePoints::get().release_all(); }
};

}  // namespace morvik::test

#define MORVIK_NEED_RACE_POINTS()                                                          \
    if (!::morvik::race_points_live())                                                     \
    GTEST_SKIP() << "the host's race points call out only in the test build's shared library"

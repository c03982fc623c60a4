#pragma once
// A DAW on the test's JACK server as far as Mackie Control goes: a MIDI
// output toward the surface ("<client>-out:to_surface") and an input from it
// ("<client>-in:from_surface"), each of its own JACK client since JACK
// renames a second client of the same name. It asks for the surface (device query) until
// one answers, confirms the surface's host query with a host connection
// reply, and records every message the surface sends.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvik::test {

class JackDaw {
public:
    explicit JackDaw(std::string client = "fake-daw");
    ~JackDaw();
    JackDaw(const JackDaw&) = delete;
    JackDaw& operator=(const JackDaw&) = delete;

    // The ports as the host names them: the one it sends to, the one it reads.
    std::string to_daw() const { return client_ + "-in:from_surface"; }
    std::string from_daw() const { return client_ + "-out:to_surface"; }
    // The surface confirmed the connection (its 0x03 reply came).
    bool online() const { return online_.load(); }
    std::vector<std::vector<uint8_t>> received();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    struct Ports;
    static void on_message(double, std::vector<unsigned char>* message, void* self);
    void send(const std::vector<uint8_t>& bytes);

    std::string client_;
    std::string error_;
    std::unique_ptr<Ports> ports_;
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> received_;
    std::atomic<bool> online_{false};
    std::atomic<bool> stop_{false};
    std::thread asker_;
};

}  // namespace morvik::test

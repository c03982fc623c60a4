#pragma once
// A MIDI port library for tests: ports are names the test lists, opens and
// sends are recorded, opens and sends can be refused on cue, and a test feeds
// bytes into an open input as if a device sent them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/midi_ports.hpp"

namespace morvik::test {

class FakeMidiPorts final : public MidiPorts, public std::enable_shared_from_this<FakeMidiPorts> {
public:
    struct Sent {
        std::string port;
        std::vector<uint8_t> bytes;
    };

    // ---- what the test sets ----
    void set_outputs(std::vector<std::string> names) {
        std::lock_guard lk(mu_);
        outputs_ = std::move(names);
    }
    void set_inputs(std::vector<std::string> names) {
        std::lock_guard lk(mu_);
        inputs_ = std::move(names);
    }
    // Opens of this port fail with the text.
    void refuse_open(std::string name, std::string text) {
        std::lock_guard lk(mu_);
        refused_[std::move(name)] = std::move(text);
    }
    // The next `count` sends on any output fail with "device gone".
    void fail_sends(int count) {
        std::lock_guard lk(mu_);
        failing_sends_ = count;
    }
    // Blocks every call of the library until released (a stuck driver).
    void stall(bool on) {
        std::lock_guard lk(mu_);
        stalled_ = on;
        cv_.notify_all();
    }

    // ---- what the test reads ----
    std::vector<Sent> sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    std::vector<std::string> opened_outputs() {
        std::lock_guard lk(mu_);
        return opened_outputs_;
    }
    std::vector<std::string> opened_inputs() {
        std::lock_guard lk(mu_);
        return opened_inputs_;
    }
    // When the output ports were listed, in order.
    std::vector<std::chrono::steady_clock::time_point> output_listings() {
        std::lock_guard lk(mu_);
        return output_listings_;
    }
    bool input_open(const std::string& name) {
        std::lock_guard lk(mu_);
        return receivers_.contains(name);
    }
    // Delivers bytes to the open input as the library's thread would; false
    // when the input is not open.
    bool feed(const std::string& name, std::vector<uint8_t> bytes) {
        MidiReceive r;
        {
            std::lock_guard lk(mu_);
            auto it = receivers_.find(name);
            if (it == receivers_.end()) return false;
            r = it->second;
        }
        r(bytes);
        return true;
    }
    // ---- MidiPorts ----
    std::vector<std::string> outputs() override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !stalled_; });
        output_listings_.push_back(std::chrono::steady_clock::now());
        return outputs_;
    }
    std::vector<std::string> inputs() override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !stalled_; });
        return inputs_;
    }
    Result<std::unique_ptr<MidiOutput>> open_output(std::string_view name, std::string_view) override {
        std::lock_guard lk(mu_);
        std::string n(name);
        if (auto it = refused_.find(n); it != refused_.end()) return std::unexpected(Error(it->second));
        if (!listed(outputs_, n)) return std::unexpected(Error("no MIDI port named " + n));
        opened_outputs_.push_back(n);
        return std::unique_ptr<MidiOutput>(new Out(shared_from_this(), n));
    }
    Result<std::unique_ptr<MidiInput>> open_input(std::string_view name, std::string_view, MidiInputFilter,
                                                  MidiReceive receive) override {
        std::lock_guard lk(mu_);
        std::string n(name);
        if (auto it = refused_.find(n); it != refused_.end()) return std::unexpected(Error(it->second));
        if (!listed(inputs_, n)) return std::unexpected(Error("no MIDI port named " + n));
        opened_inputs_.push_back(n);
        receivers_[n] = std::move(receive);
        return std::unique_ptr<MidiInput>(new In(shared_from_this(), n));
    }

private:
    struct Out final : MidiOutput {
        Out(std::shared_ptr<FakeMidiPorts> p, std::string n) : ports(std::move(p)), name(std::move(n)) {}
        Status send(std::span<const uint8_t> bytes) override {
            std::lock_guard lk(ports->mu_);
            if (ports->failing_sends_ > 0) {
                --ports->failing_sends_;
                return std::unexpected(Error("device gone"));
            }
            ports->sent_.push_back({name, std::vector<uint8_t>(bytes.begin(), bytes.end())});
            return {};
        }
        std::shared_ptr<FakeMidiPorts> ports;
        std::string name;
    };
    struct In final : MidiInput {
        In(std::shared_ptr<FakeMidiPorts> p, std::string n) : ports(std::move(p)), name(std::move(n)) {}
        ~In() override {
            std::lock_guard lk(ports->mu_);
            ports->receivers_.erase(name);
        }
        std::shared_ptr<FakeMidiPorts> ports;
        std::string name;
    };
    static bool listed(const std::vector<std::string>& v, const std::string& n) {
        for (const auto& x : v)
            if (x == n) return true;
        return false;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool stalled_ = false;
    std::vector<std::string> outputs_, inputs_;
    std::map<std::string, std::string> refused_;
    int failing_sends_ = 0;
    std::vector<Sent> sent_;
    std::vector<std::string> opened_outputs_, opened_inputs_;
    std::map<std::string, MidiReceive> receivers_;
    std::vector<std::chrono::steady_clock::time_point> output_listings_;
};

}  // namespace morvik::test

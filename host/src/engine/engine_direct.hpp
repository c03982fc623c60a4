#pragma once
// A command written to the engine from the thread that sends it, while the
// engine link is connected and idle, so a press does not wake the link's
// context: the text is framed here and written to a duplicate of the link's
// socket with one non-blocking send. Order holds: a command goes this way
// only while no command waits on the link's channel and the link writes
// none itself; everything else goes through the channel as before.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/engine_link.hpp"

namespace morvik {

class EngineDirect : public std::enable_shared_from_this<EngineDirect> {
public:
    // `link_wake` wakes the link once the commands it let pass are written.
    explicit EngineDirect(std::shared_ptr<Signal> link_wake);
    ~EngineDirect();
    EngineDirect(const EngineDirect&) = delete;
    EngineDirect& operator=(const EngineDirect&) = delete;

    // Takes `text` to be logged and written by a handler deferred on `ex`,
    // so the sender's context finishes its own work (a press's answer)
    // first; commands taken before it runs go with it, in order. False
    // (nothing taken) when it must go through `queue` instead: no
    // connection, the link busy, a command queued, the reader stopped, a
    // long text, or little room on the socket.
    bool try_write(std::string_view text, const ChannelSender<EngineCommand>& queue,
                   const asio::any_io_executor& ex);

    // The link's side. `open` takes a duplicate of the connected socket;
    // `close` lets it go (and ends the link's busy mark).
    void open(int socket_fd);
    void close();
    // Takes the next queued command and marks the link busy until
    // `link_done`; none while commands taken here wait for their write (the
    // link is woken once they are written).
    TryReceive link_take(ChannelReceiver<EngineCommand>& commands, std::optional<EngineCommand>& out);
    void link_done();
    // The reader may stop only when no command went out within the answer
    // window; while it is stopped, commands go through the link.
    bool reader_may_pause(std::chrono::steady_clock::time_point now);
    void reader_resumed();

private:
    struct Flush;
    void frame_append(std::string_view text);
    void flush();

    std::shared_ptr<Signal> link_wake_;
    std::mutex mu_;
    int fd_ = -1;
    int send_room_ = 0;  // a quarter of the socket's send buffer
    int unsent_after_ = -1;  // unsent on the socket after the last direct write; -1: unknown
    bool link_busy_ = false;
    bool reader_paused_ = false;
    std::chrono::steady_clock::time_point answer_until_{};
    bool link_waits_ = false;
    std::vector<std::string> texts_;  // taken, waiting for the deferred write
    std::string frames_;              // their frames, back to back
    std::string line_;
    uint64_t mask_state_ = 0;
};

// The direct writer of the link that made `pending`, or none (a dry run, a
// link that has ended, a map made elsewhere).
std::shared_ptr<EngineDirect> engine_direct_for(const PendingEngineRequests& pending);

}  // namespace morvik

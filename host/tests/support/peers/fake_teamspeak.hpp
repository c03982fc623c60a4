#pragma once
// A fake of TeamSpeak's ClientQuery on 127.0.0.1: a line server that greets,
// checks "auth apikey=", answers "whoami", "clientvariable", "clientupdate"
// and "quit", and records every command line of every connection. It can
// be off a server, refuse the key or an update, send notifications, stay
// silent, greet as another program, send one line without end, or tell
// the user's state in a line as long as it is asked to.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_test_server.hpp"

namespace morvik::test {

struct FakeTeamspeakScript {
    std::string api_key = "KEY";     // the key "auth apikey=" must carry (escaped as sent)
    bool on_server = true;           // whoami answers a clid, else "error id=1794"
    std::string clid = "5";          // the clid whoami reports
    bool mic = false, speakers = false, away = false;
    bool refuse_update = false;      // "clientupdate" answers "error id=1"
    bool notify = false;             // a "notify..." line and an empty line before each reply
    bool silent = false;             // says nothing at all
    bool foreign = false;            // greets as another program (8 lines)
    bool endless = false;            // after the greeting, one line that never ends
    std::size_t long_state = 0;      // "clientvariable" answers a line this long as read (0: as it comes)
};

class FakeTeamspeak {
public:
    explicit FakeTeamspeak(FakeTeamspeakScript script = {});
    uint16_t port() const { return server_.port(); }
    void script(FakeTeamspeakScript s);
    // Every command line received, over all connections, in order.
    std::vector<std::string> commands() const;
    std::size_t connections() const { return server_.connections(); }

private:
    void serve(RawConn& c);
    mutable std::mutex mu_;
    FakeTeamspeakScript script_;
    std::vector<std::string> commands_;
    RawTestServer server_;  // last: its threads use the members above
};

}  // namespace morvik::test

// Showing a file in the file manager: the address it is given, the call on a
// private session bus to a stand-in that records it, and the folder opened
// instead when no file manager answers there.
#include <gtest/gtest.h>

#include "platform/file_manager.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_desktop.hpp"
#include "support/file_manager_standin.hpp"

using namespace morvik;

TEST(FileManager, AddressEncodesEveryByteButUnreservedAndSlash) {
    EXPECT_EQ(file_uri("/tmp/a b/Show (Morvik Deck) 2.json"),
              "file:///tmp/a%20b/Show%20%28Morvik%20Deck%29%202.json");
    // Encoding goes byte by byte, not character by character: the accented letter is the two UTF-8
    // bytes C3 and A9 and becomes %C3%A9.
    EXPECT_EQ(file_uri("/home/j\xC3\xA9/x_y-z.~json"), "file:///home/j%C3%A9/x_y-z.~json");
    // A percent sign in a name becomes %25, so that it isn't read as the start of an escape.
    EXPECT_EQ(file_uri("/a/%;\"'&"), "file:///a/%25%3B%22%27%26");
}

class FileManagerBus : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus_ = test::DbusSession::start(why);
        if (!bus_) GTEST_SKIP() << "no private D-Bus daemon: " << why;
    }
    std::unique_ptr<test::DbusSession> bus_;
    // Shared with the file manager under test, so that the test can see what was opened or
    // spawned.
    std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>();
};

TEST_F(FileManagerBus, ShowItemsReachesTheFileManagerWithTheFilesAddress) {
    std::string why;
    auto stand_in = test::FileManagerStandIn::start(bus_->address(), why);
    ASSERT_TRUE(stand_in) << why;
    auto fm = dbus_file_manager(bus_->address(), processes_);
    ASSERT_TRUE(fm->show_in_folder("/tmp/exp/Show (Morvik Deck) 2.json"));
    ASSERT_TRUE(stand_in->wait_calls(1));
    auto calls = stand_in->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{"file:///tmp/exp/Show%20%28Morvik%20Deck%29%202.json"});
    EXPECT_EQ(calls[0].startup_id, "");
    // Once the bus call has succeeded no program may be started as well.
    EXPECT_TRUE(processes_->spawned.empty());
}

TEST_F(FileManagerBus, WithoutAFileManagerTheFolderOpensAsOneArgument) {
    auto fm = dbus_file_manager(bus_->address(), processes_);
    ASSERT_TRUE(fm->show_in_folder("/tmp/a b; rm -rf x/Show.json"));
    ASSERT_EQ(processes_->opened.size(), 1u);
    // The folder is opened, not the file, and its path arrives unsplit with the spaces and the
    // semicolon in it.
    EXPECT_EQ(processes_->opened[0], "/tmp/a b; rm -rf x");
    EXPECT_TRUE(processes_->spawned.empty());
}

TEST_F(FileManagerBus, NeitherGivesBothReasons) {
    // Makes the fallback fail as well, with a text that can be found again in the message.
    processes_->refuse_open = "xdg-open found no program for it (status 3)";
    auto fm = dbus_file_manager(bus_->address(), processes_);
    auto shown = fm->show_in_folder("/tmp/Show.json");
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().message().find("no file manager answered"), std::string::npos) << shown.error().message();
    EXPECT_NE(shown.error().message().find("xdg-open found no program for it (status 3)"), std::string::npos)
        << shown.error().message();
}

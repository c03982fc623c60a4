/*
 * Serves ShowItems on a bus and keeps a record of the calls for the test to read. The bus thread
 * enters show_items with the object as user data and appends under `mu`; calls and wait_calls read
 * copies under the same lock.
 */
#include "support/file_manager_standin.hpp"

#include <systemd/sd-bus.h>

#include <thread>

namespace morvik::test {

namespace {

int show_items(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<FileManagerStandIn*>(ud);
    FileManagerStandIn::Call call;
    int rc = sd_bus_message_enter_container(m, 'a', "s");
    if (rc < 0) return rc;
    const char* uri = nullptr;
    while ((rc = sd_bus_message_read(m, "s", &uri)) > 0) call.uris.emplace_back(uri);
    // The read gives 0 at the end of the array and a negative code on failure, so an empty list is
    // recorded with no addresses.
    if (rc < 0) return rc;
    if ((rc = sd_bus_message_exit_container(m)) < 0) return rc;
    const char* startup = nullptr;
    if ((rc = sd_bus_message_read(m, "s", &startup)) < 0) return rc;
    call.startup_id = startup;
    {
        std::lock_guard lk(self->mu);
        self->recorded.push_back(std::move(call));
    }
    // Replied after the record is stored, so a caller that has its answer finds the call in
    // calls().
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kFileManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItems", "ass", "", show_items, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

std::unique_ptr<FileManagerStandIn> FileManagerStandIn::start(const std::string& address, std::string& why) {
    auto p = std::unique_ptr<FileManagerStandIn>(new FileManagerStandIn());
    p->service_ = BusService::start(address, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                    kFileManager, p.get(), "org.freedesktop.FileManager1", why);
    if (!p->service_) return nullptr;
    return p;
}

std::vector<FileManagerStandIn::Call> FileManagerStandIn::calls() {
    std::lock_guard lk(mu);
    return recorded;
}

bool FileManagerStandIn::wait_calls(size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (calls().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so a call that came during the final sleep still counts.
    return calls().size() >= n;
}

}  // namespace morvik::test

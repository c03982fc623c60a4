#pragma once
// The Linux implementations of the desktop interfaces, one by one, for the
// program's start-up (`desktop_linux`) and for tests that aim them at their
// own X display and D-Bus daemons. An empty display or bus address means the
// user's own ($DISPLAY, the session bus, the system bus).
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace morvik {

std::shared_ptr<Keyboard> x11_keyboard(const std::string& display);
std::shared_ptr<Mouse> x11_mouse(const std::string& display);
std::shared_ptr<WindowSystem> x11_windows(const std::string& display);
std::shared_ptr<Clipboard> x11_clipboard(const std::string& display);
// Turns the screens off through DPMS; fails when the display refuses.
Status x11_screen_off(const std::string& display);

// posix_spawn with argument vectors; files and addresses through `opener`.
std::shared_ptr<Processes> linux_processes(const std::string& opener = "xdg-open");
// Lock and sleep through logind on the system bus; screen off through DPMS.
std::shared_ptr<Power> logind_power(const std::string& system_bus, const std::string& display);
// Popups as desktop notifications on the session bus.
std::shared_ptr<Notifier> dbus_notifier(const std::string& session_bus);

}  // namespace morvik

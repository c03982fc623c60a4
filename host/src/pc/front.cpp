#include "pc/front.hpp"

#include "core/text.hpp"

namespace morvik {

std::string app_name_of_path(std::string_view path) {
    std::string_view p = trim_space(path);
    size_t cut = p.find_last_of("/\\");
    if (cut != std::string_view::npos) p = p.substr(cut + 1);
    std::string name = unicode_lower(p);
    if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

std::optional<FrontApp> front_app_now(WindowSystem& windows) {
    auto front = windows.foreground();
    if (!front || !*front || (*front)->exe.empty()) return std::nullopt;
    FrontApp app;
    app.path = (*front)->exe;
    app.id = app_name_of_path(app.path.string());
    if (app.id.empty()) return std::nullopt;
    return app;
}

}  // namespace morvik

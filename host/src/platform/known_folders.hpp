#pragma once
// The user's well-known folders, as the desktop names them.
#include <filesystem>
#include <optional>

namespace morvik {

class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // The user's Downloads folder, or none when the desktop names none.
    virtual std::optional<std::filesystem::path> downloads() = 0;
    // The per-user application-data folder, or none.
    virtual std::optional<std::filesystem::path> app_data() = 0;
};

// XDG: Downloads from XDG_DOWNLOAD_DIR or "user-dirs.dirs" in the
// configuration folder; application data is XDG_CONFIG_HOME (default ~/.config).
class XdgKnownFolders final : public KnownFolders {
public:
    std::optional<std::filesystem::path> downloads() override;
    std::optional<std::filesystem::path> app_data() override;
};

}  // namespace morvik

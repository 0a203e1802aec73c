#pragma once
// A fresh temporary folder that stands in for $HOME during one test. CODEX_HOME, which would take Codex's
// files elsewhere, is unset for as long.
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::test_support {

class TempHome {
public:
    TempHome();
    // Under `base`: a sandbox puts a private /tmp over the usual place.
    explicit TempHome(const std::filesystem::path& base);
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_codex_home_;
};

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velmora::test_support

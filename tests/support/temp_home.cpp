/*
 * Creates uniquely named temporary folders and removes them on destruction; TempHome also points
 * HOME at its folder for its lifetime.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>

namespace velmora::test_support {

namespace {
std::filesystem::path make_temp_dir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / "velmora-test-XXXXXX").string();
    // mkdtemp creates the folder and overwrites the X's in place, so tmpl then holds the real
    // name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : TempHome(std::filesystem::temp_directory_path()) {}

TempHome::TempHome(const std::filesystem::path& base) : path_(make_temp_dir(base)) {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    if (const char* c = std::getenv("CODEX_HOME")) saved_codex_home_ = c;
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("CODEX_HOME");
}

TempHome::~TempHome() {
    // A variable that was unset is removed again, not left empty.
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    if (saved_codex_home_) ::setenv("CODEX_HOME", saved_codex_home_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace velmora::test_support

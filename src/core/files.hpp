#pragma once
// Files: the home folder, the configuration folder, atomic writes.
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace velmora::core {

// $HOME when set and not empty, else the password database's entry for this user.
Result<std::filesystem::path> home_dir();

// ~/.velmora; not created or checked.
Result<std::filesystem::path> config_dir();

// ~/.velmora, created with mode 0700 when missing.
Result<std::filesystem::path> ensure_config_dir();

// Creates a folder and its missing parents; new folders get `mode`.
Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// Writes the file through a temporary file in the same folder, fsync and rename, so a crash
// leaves either the old or the new content. The parent folder must exist.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// Whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace velmora::core

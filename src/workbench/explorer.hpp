#pragma once
// The workbench's file explorer: list a folder, read and write a text file, create, rename (never over an
// existing entry) and delete an entry, and show an entry in the desktop's file manager. Paths are used as
// the page sends them; errors are plain texts.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::workbench {

inline constexpr uint64_t kReadFileCap = 5'000'000;

struct FsPathArgs {
    std::string path;
};
struct FsWriteFileArgs {
    std::string path;
    std::string content;
};
struct FsCreateEntryArgs {
    std::string parent;
    std::string name;
    bool is_dir = false;
};
struct FsRenameEntryArgs {
    std::string path;
    std::string new_name;
};
struct FsDeleteEntryArgs {
    std::string path;
    bool recursive = false;
};

struct FsEntry {
    std::string name;  // names that are not UTF-8 carry U+FFFD in their place
    std::string path;
    bool is_dir = false;  // the entry itself; a link to a folder is not one
};
nlohmann::ordered_json to_json(const FsEntry& e);

// Folders first, then by lower-cased name; equal names keep the listing's order.
core::Result<std::vector<FsEntry>> fs_read_dir(const FsPathArgs& args);
core::Result<std::string> fs_read_file(const FsPathArgs& args);
core::Result<void> fs_write_file(const FsWriteFileArgs& args);
core::Result<void> fs_create_entry(const FsCreateEntryArgs& args);
core::Result<void> fs_rename_entry(const FsRenameEntryArgs& args);
core::Result<void> fs_delete_entry(const FsDeleteEntryArgs& args);
// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) to show the entry; when
// that fails, opens the parent folder with xdg-open, without waiting for it.
boost::asio::awaitable<core::Result<void>> fs_reveal_in_finder(FsPathArgs args);

}  // namespace velmora::workbench

VELMORA_DECLARE_READERS(velmora::workbench, FsPathArgs, FsWriteFileArgs, FsCreateEntryArgs, FsRenameEntryArgs,
                        FsDeleteEntryArgs)

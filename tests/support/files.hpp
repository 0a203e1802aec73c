#pragma once
// Files the tests write: fixtures, fake tools, modification times.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace velmora::test_support {

// The text as the file's whole content; missing folders are created.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The file's whole content; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A /bin/sh script with the execute bit.
inline std::filesystem::path write_script(const std::filesystem::path& p, std::string_view body) {
    write_text(p, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

// The file's modification time set to `ago` before now.
inline void set_mtime_ago(const std::filesystem::path& p, std::chrono::seconds ago) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - ago);
}

// The temporary file that a writer of another process, killed mid-write, left beside `target`:
// the start of the new content, last written `ago` before now.
inline std::filesystem::path leftover_temp(const std::filesystem::path& target, std::chrono::seconds ago,
                                           std::string_view writer = "00c0ffee00c0ffee") {
    const auto p = target.parent_path() /
                   ("." + target.filename().string() + ".tmp-" + std::string(writer) + "-0123456789abcdef");
    write_text(p, "{\n  \"id\": \"cut");
    set_mtime_ago(p, ago);
    return p;
}

}  // namespace velmora::test_support

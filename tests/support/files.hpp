#pragma once
// Files the tests write: fixtures, fake tools, modification times.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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

// The copies of `file` kept aside beside it: "<name>.corrupt-<unix ms>", the stamp all digits.
inline std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    const std::string prefix = file.filename().string() + ".corrupt-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            out.push_back(e.path());
    }
    return out;
}

}  // namespace velmora::test_support

#pragma once
// What a repository or an agent can plant where we read a file, for the tests of every reader.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace velmora::test_support {

// What a repository or an agent can put where we read a file: a link to an endless device, a FIFO that no one
// writes, a 2 GiB file that takes no disk.
enum class Planted { DevZeroLink, Fifo, SparseHuge };
inline constexpr Planted kPlantedKinds[] = {Planted::DevZeroLink, Planted::Fifo, Planted::SparseHuge};
inline std::string_view planted_name(Planted kind) {
    switch (kind) {
        case Planted::DevZeroLink: return "a link to /dev/zero";
        case Planted::Fifo: return "a FIFO";
        case Planted::SparseHuge: return "a 2 GiB sparse file";
    }
    return "?";
}
inline void plant(const std::filesystem::path& p, Planted kind) {
    std::filesystem::create_directories(p.parent_path());
    std::error_code ec;
    std::filesystem::remove(p, ec);
    switch (kind) {
        case Planted::DevZeroLink: std::filesystem::create_symlink("/dev/zero", p); break;
        case Planted::Fifo: ::mkfifo(p.c_str(), 0600); break;
        case Planted::SparseHuge:
            std::ofstream(p, std::ios::binary).put('{');
            std::filesystem::resize_file(p, 2ull * 1024 * 1024 * 1024);
            break;
    }
}

}  // namespace velmora::test_support

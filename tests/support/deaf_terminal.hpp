#pragma once
// A terminal program that reads none of its input until told to, then reads it (by default 64 KiB, and then
// nothing again: an interrupt queued behind more than that never reaches it), and pastes large enough to fill
// a terminal's input queue (some 18 KiB) many times over.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::test_support {

class DeafTerminal {
public:
    // `setup` runs first (a terminal setting, say), `reader` is what reads the input.
    explicit DeafTerminal(const std::string& setup = "", const std::string& reader = "head -c 65536 >/dev/null; sleep 600") {
        write_script(script_, "trap 'echo interrupted-$((6*7)); exit 0' INT\n" + setup +
                                  "\necho deaf-$((2+2))\n"
                                  "until [ -e \"$VELMORA_GO\" ]; do sleep 0.05; done\n" +
                                  reader);
    }
    std::string program() const { return script_.string(); }
    std::map<std::string, std::string> env() const { return {{"VELMORA_GO", go_.string()}}; }
    // Printed once the program runs; then it reads nothing until start_reading().
    static constexpr const char* kReady = "deaf-4";
    // Printed when an interrupt reached it.
    static constexpr const char* kInterrupted = "interrupted-42";
    void start_reading() const { std::ofstream(go_) << "go"; }

    // Lines of text, `bytes` in all.
    static std::string paste(size_t bytes) {
        std::string line(63, 'p');
        line += '\n';
        std::string out;
        while (out.size() < bytes) out += line;
        out.resize(bytes);
        return out;
    }

private:
    TempDir dir_;
    std::filesystem::path script_ = dir_.path() / "deaf.sh";
    std::filesystem::path go_ = dir_.path() / "go";
};

}  // namespace velmora::test_support

#pragma once
// The shell runtime (the prompt is a /bin/sh script) and the Kimi command-line tool.
#include "adapters/stdin_tools.hpp"

namespace velmora::adapters {

class ShellAdapter final : public StdinToolAdapter {
public:
    ShellAdapter() : StdinToolAdapter("shell") {}
    // Available with "/bin/sh" when the file exists, else "/bin/sh not found".
    boost::asio::awaitable<AdapterDetection> detect() const override;
    // "/bin/sh" "-c" prompt extra_args...; every env entry, VELMORA_RUNTIME_BIN included. A blank
    // prompt fails with "shell adapter requires a non-empty prompt".
    core::Result<CommandSpec> build_command(const SessionContext& ctx) const override;

    // The file detect looks at; a test points it elsewhere.
    static AdapterDetection detect_at(const std::filesystem::path& sh);
};

class KimiAdapter final : public StdinToolAdapter {
public:
    KimiAdapter() : StdinToolAdapter("kimi") {}
};

}  // namespace velmora::adapters

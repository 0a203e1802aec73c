#pragma once
// One registration function per group of commands, each in its own file.
#include "commands/dispatcher.hpp"

namespace velmora::commands {

void register_auth_commands(CommandTable& t);            // auth_commands.cpp
void register_daemon_commands(CommandTable& t);          // daemon_commands.cpp
void register_memory_commands(CommandTable& t);          // memory_commands.cpp
void register_custom_runtime_commands(CommandTable& t);  // custom_runtime_commands.cpp
void register_runtime_tool_commands(CommandTable& t);    // runtime_tool_commands.cpp
void register_update_commands(CommandTable& t);          // update_commands.cpp
void register_settings_commands(CommandTable& t);        // settings_commands.cpp
void register_window_commands(CommandTable& t);          // window_rows.cpp
void register_cloud_commands(CommandTable& t);           // cloud_rows.cpp

// Helpers for bodies.

// The answer of a body whose result is nothing.
inline Answer null_answer() { return nlohmann::ordered_json(nullptr); }

}  // namespace velmora::commands

// Unwraps an expected<T, std::string> inside a body, answering its error text.
#define CMD_TRY(decl, expr) CMD_TRY_IMPL_(decl, expr, VELMORA_CAT(cmd_r_, __LINE__))
#define CMD_TRY_IMPL_(decl, expr, tmp)                                    \
    auto tmp = (expr);                                                    \
    if (!tmp) co_return std::unexpected(std::move(tmp).error());          \
    decl = std::move(*tmp)
#define CMD_TRY_VOID(expr) CMD_TRY_VOID_IMPL_(expr, VELMORA_CAT(cmd_r_, __LINE__))
#define CMD_TRY_VOID_IMPL_(expr, tmp)                                     \
    auto tmp = (expr);                                                    \
    if (!tmp) co_return std::unexpected(std::move(tmp).error())

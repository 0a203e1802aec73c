#pragma once
// User-defined runtimes: the records of "runtime_custom.json" in the configuration folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::discovery {

enum class CustomStartMode : uint8_t { OneShot, LongRunning };
enum class CustomInputMode : uint8_t { Stdin, ArgsOnly };
enum class CustomOutputParser : uint8_t { Plain, JsonLines, Ansi };

inline constexpr std::string_view kCustomConfigFileName = "runtime_custom.json";
inline constexpr std::string_view kCustomKindPrefix = "custom:";

struct CustomCliConfig {
    std::string kind;
    std::string name;
    std::optional<std::string> description;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> working_dir;
    std::map<std::string, std::string> env;
    CustomStartMode start_mode = CustomStartMode::OneShot;
    CustomInputMode input_mode = CustomInputMode::Stdin;
    CustomOutputParser output_parser = CustomOutputParser::Plain;

    // `kind` into "custom:" + slug (from `kind`, or `name` when `kind` is empty); a kind that
    // already starts with "custom:" is kept.
    void normalize();
    // The message of the first rule broken, or nothing.
    std::optional<std::string> validate() const;
    bool operator==(const CustomCliConfig&) const = default;
};

struct CustomConfigFile {
    std::vector<CustomCliConfig> adapters;
};

nlohmann::ordered_json to_json(const CustomCliConfig& c);
nlohmann::ordered_json to_json(const CustomConfigFile& f);

namespace custom_config {

std::filesystem::path config_file_path(const std::filesystem::path& config_dir);
// Missing file: an empty list. Errors: "reading {path}", "parsing {path}". Blocking.
core::Result<std::vector<CustomCliConfig>> load_configs_now(const std::filesystem::path& config_dir);
// Replaces the file with exactly `configs`, atomically; a file there that does not load is first kept aside
// as "runtime_custom.json.corrupt-<unix ms>". Errors: "creating config dir", "writing {path}".
core::Result<void> save_configs_now(const std::filesystem::path& config_dir, const std::vector<CustomCliConfig>& configs);

// The same on the blocking pool.
boost::asio::awaitable<core::Result<std::vector<CustomCliConfig>>> load_configs(std::filesystem::path config_dir);
boost::asio::awaitable<core::Result<void>> save_configs(std::filesystem::path config_dir,
                                                        std::vector<CustomCliConfig> configs);

}  // namespace custom_config
}  // namespace velmora::discovery

VELMORA_DECLARE_READERS(velmora::discovery, CustomCliConfig, CustomConfigFile)

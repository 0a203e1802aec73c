#pragma once
// Which model class suits a task, from its text alone: keywords and length.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::runtime::routing {

struct ModelSuggestion {
    std::string model;
    std::string rationale;
    uint8_t complexity = 0;
};

ModelSuggestion suggest_model(std::string_view task);

}  // namespace velmora::runtime::routing

#pragma once
// Thread items as generic JSON, to compare an adapter's whole output with one expected document.
#include <vector>

#include <nlohmann/json.hpp>

#include "model/thread_records.hpp"

namespace velmora::adapters {

inline nlohmann::json items_json(const std::vector<model::ThreadItem>& items) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& i : items) out.push_back(nlohmann::json::parse(model::to_json(i).dump()));
    return out;
}

}  // namespace velmora::adapters

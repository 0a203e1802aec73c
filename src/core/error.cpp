/*
 * Reads an error's context chain from either end or joined, and turns errno values into messages.
 */
#include "core/error.hpp"

#include <cstring>

namespace velmora::core {

namespace {
// Returned by reference for an empty chain, so it cannot be a local.
const std::string kEmpty;
}

Error Error::from_errno(int err) { return Error(std::strerror(err)); }

const std::string& Error::outermost() const { return chain_.empty() ? kEmpty : chain_.front(); }

const std::string& Error::root() const { return chain_.empty() ? kEmpty : chain_.back(); }

std::string Error::full() const {
    std::string out;
    for (const auto& line : chain_) {
        if (!out.empty()) out += ": ";
        out += line;
    }
    return out;
}

}  // namespace velmora::core

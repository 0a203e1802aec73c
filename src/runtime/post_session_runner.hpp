#pragma once
// The post-session run as the runtime manager calls it.
#include <memory>

#include "runtime/services.hpp"

namespace velmora::runtime {

std::shared_ptr<PostSessionRunner> make_post_session_runner();

}  // namespace velmora::runtime

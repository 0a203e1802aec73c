#pragma once
// The auth session: who is signed in to the cloud service. In memory only; a restart signs out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"

namespace velmora::shell {

struct SessionInfo {
    std::optional<std::string> token;
    std::optional<std::string> token_id;
    std::optional<std::string> workspace_id;
    std::optional<int64_t> expires_at;

    // A token that is present and not blank.
    bool is_authenticated() const;
    void clear();

    // The token's last four characters; none when it is shorter.
    std::optional<std::string> last4() const;

    bool operator==(const SessionInfo&) const = default;
};

using SharedAuthSession = std::shared_ptr<core::AsyncRwLock<SessionInfo>>;

namespace session {
SharedAuthSession new_shared_auth_session();
}  // namespace session

}  // namespace velmora::shell

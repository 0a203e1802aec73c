/*
 * Answers questions about the session's token and creates the lock-guarded session that its
 * holders share.
 */
#include "shell/session.hpp"

#include "core/text.hpp"

namespace velmora::shell {

bool SessionInfo::is_authenticated() const { return token && !core::trim_unicode(*token).empty(); }

void SessionInfo::clear() { *this = SessionInfo{}; }

std::optional<std::string> SessionInfo::last4() const {
    if (!token) return std::nullopt;
    size_t count = 0;
    for (size_t i = token->size(); i > 0;) {
        --i;
        // UTF-8 continuation bytes are not counted, so the cut falls on a character's first byte:
        // "abcde" gives "bcde".
        if ((static_cast<unsigned char>((*token)[i]) & 0xC0) != 0x80 && ++count == 4) return token->substr(i);
    }
    return std::nullopt;
}

namespace session {
SharedAuthSession new_shared_auth_session() { return std::make_shared<core::AsyncRwLock<SessionInfo>>(); }
}  // namespace session

}  // namespace velmora::shell

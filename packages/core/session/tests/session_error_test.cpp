#include <bv/session/session_error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace bv::session;

namespace {

TEST(SessionErrorText, EachAlternativeHasItsText) {
    const std::error_code reset = std::make_error_code(std::errc::connection_reset);
    const std::pair<SessionError, std::string> cases[] = {
        {{SessionError::Pipe{reset}}, "pipe: " + reset.message()},
        {{SessionError::Tls{"identity check failed: certificate outside its validity"}},
         "tls: identity check failed: certificate outside its validity"},
        {{SessionError::Closed{}}, "the peer closed the connection"},
        {{SessionError::Timeout{}}, "no answer in time"},
        {{SessionError::TooLarge{}}, "control message over 64 KiB"},
        {{SessionError::Broken{}}, "an earlier send failed; the session cannot be used"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace

#pragma once
// What every controller test expects of a session that opened.

#include "controller_agent.hpp"

#include <bv/lan/controller_start.hpp>

#include <gtest/gtest.h>

#include <variant>

namespace bv::lan::testing {

// Opened over `transport` with the test agent's permissions, name and key,
// with the Open action last among those handed over.
inline void expect_opened(const DirectResult& result, const TestAgent& agent, Transport transport) {
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(result->opened()) << "failed with code " << result->value;
    EXPECT_EQ(result->transport, transport);
    EXPECT_EQ(result->value, 0x1FFu);  // the permissions of Open
    EXPECT_EQ(result->peer.name, "test host");
    EXPECT_EQ(result->agent_key, agent.key());
    ASSERT_TRUE(result->session.has_value());
    ASSERT_FALSE(result->actions.empty());
    EXPECT_TRUE(std::holds_alternative<session::action::Open>(result->actions.back()));
}

}  // namespace bv::lan::testing

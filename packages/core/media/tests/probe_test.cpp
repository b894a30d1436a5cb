/*
 * Checks the answer of probe_video_support for present and absent displays and encoders: no value
 * when both are there, otherwise the text for what is lacking.
 */
#include <bv/media/probe.hpp>

#include "support/x_server.hpp"

#include <gtest/gtest.h>

namespace bv::media {
namespace {

TEST(ProbeVideoSupport, WhatThisComputerHas) {
    testing::XServer server;
    // A display number far past any server this machine runs.
    const std::string nowhere = ":65000";
    struct Case {
        const char* what;
        std::string display;
        const char* encoder;
        std::optional<std::string> result;
    };
    // The last case lacks both, which settles the order of precedence: the display's text must not
    // hide the library's.
    const Case cases[] = {
        {"all there", server.display(), "libx264", std::nullopt},
        {"no display", nowhere, "libx264", no_display_text},
        {"no encoder in the library", server.display(), "no-such-encoder", no_media_library_text},
        {"the library's text wins", nowhere, "no-such-encoder", no_media_library_text},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_video_support(c.display, c.encoder), c.result) << c.what;
}

}  // namespace
}  // namespace bv::media

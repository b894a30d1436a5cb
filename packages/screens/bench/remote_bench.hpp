#pragma once
// What the remote benchmarks share: the controlled host opened up to its
// picture, the load average and percentiles.

#include "remote_session_run.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace bv::screens::bench {

using testing::Geometry;
using testing::RemoteSessionRun;

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string text;
    std::getline(in, text);
    return text;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// The session open with the host's screen of `background` and a white
// square (x, y, side) shown: the picture's box in the window, or none (what
// failed is on standard error).
inline std::optional<Geometry> open_session(RemoteSessionRun& s, std::uint32_t background, int x, int y, int side) {
    if (auto why = lan::testing::netns_unavailable()) {
        std::fprintf(stderr, "needs network namespaces: %s\n", why->c_str());
        return std::nullopt;
    }
    if (auto failed = s.start(background); !failed.empty()) {
        std::fprintf(stderr, "start: %s\n", failed.c_str());
        return std::nullopt;
    }
    s.painter->fill(x, y, side, side, 0xffffff);
    if (auto failed = s.connect(); !failed.empty()) {
        std::fprintf(stderr, "connect: %s\n", failed.c_str());
        return std::nullopt;
    }
    auto [shot, box] = s.wait_picture(background, x, y, side, 0xffffff);
    if (!box) std::fprintf(stderr, "no picture\n");
    return box;
}

}  // namespace bv::screens::bench

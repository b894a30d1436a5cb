#pragma once
// One whole line at a time on standard output, from any thread, flushed at
// once: the peers' reports are read line by line while they run.

#include <cstdio>
#include <mutex>
#include <string>

namespace bv::client::peer {

inline void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace bv::client::peer

#include "bv/program/start_marks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bv::program {

namespace {

// The file stays open for the life of the process; -1 when marks are off.
int marks_file() {
    static const int fd = [] {
        const char* path = std::getenv("BELVANTOR_START_MARKS");
        if (!path || !*path) return -1;
        return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }();
    return fd;
}

}  // namespace

void start_mark(const char* name) noexcept {
    const int fd = marks_file();
    if (fd < 0) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%s %lld\n", name,
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    // One write per line: lines of several threads never interleave.
    if (n > 0) (void)!::write(fd, line, std::size_t(n) < sizeof line ? std::size_t(n) : sizeof line - 1);
}

}  // namespace bv::program

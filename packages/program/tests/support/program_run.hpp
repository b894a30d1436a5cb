#pragma once
// Runs the real program as a person starts it, for the window tests: a
// folder of its own with the program, its engine, the test application as
// data/app.so and, when asked, the test core beside it; the test
// application's standard input and output as the test's line channel; and
// what an X client sees of the window (geometry, pixels, closing it).

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bv::program::testing {

// A fresh folder holding copies of the program, its engine and, as asked,
// data/app.so and libbelvantor_client.so (the test core). Removed at the end.
class ProgramFolder {
public:
    explicit ProgramFolder(bool app = true, bool core = false);
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string program() const { return path_ + "/belvantor"; }
    void add_core() const;
    // The real core library in place of the test core.
    void add_real_core() const;

private:
    std::string path_;
};

struct RunOptions {
    std::string display;  // empty: DISPLAY unset
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string working_folder = "/";
    std::string netns;  // a network namespace to run in; empty: the test's own
};

class ProgramRun {
public:
    ProgramRun(const ProgramFolder& folder, const RunOptions& options);
    // Ends a program still running (SIGKILL) and waits for it.
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // One command line to the test application (tabs between the fields).
    void send(const std::vector<std::string>& fields);
    // The next output line that starts with `prefix` (earlier other lines
    // are skipped); fails the test and gives "" when none comes in 60 s or
    // the output ends.
    std::string line(const std::string& prefix);
    // Attaches the Screen at `address` through the screen channel, as the
    // run's call number `call`, and shows it: the texture id.
    std::string show_screen(const std::string& address, int call);
    // Every output line so far, and all of it once the program has ended.
    std::vector<std::string> lines();
    // The exit code, or 128 + signal.
    int wait();
    pid_t pid() const { return pid_; }
    std::string errors();

private:
    void read_out();
    void read_err();
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;  // under mutex_
    std::size_t seen_ = 0;            // under mutex_
    bool out_ended_ = false;          // under mutex_
    std::string err_text_;            // under mutex_
    std::thread out_thread_, err_thread_;
    std::optional<int> code_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// Pixels of an X screen as 0xRRGGBB, and what the tests do with them.
struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
    // Saved as PNG, for a person to look at.
    void save(const std::string& path) const;
};

class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The mapped top-level window titled "Belvantor": its id, or 0.
    std::uint32_t program_window();
    // Waits up to 60 s for it to be mapped.
    std::uint32_t wait_program_window();
    Geometry geometry(std::uint32_t window);
    Shot shot(const Geometry& area);
    // Asks the window to close, as a window manager's close button does.
    void close(std::uint32_t window);

private:
    struct Impl;
    Impl* impl_;
};

// Whether two colours differ by at most `tolerance` in each channel.
bool near(std::uint32_t a, std::uint32_t b, int tolerance = 12);

}  // namespace bv::program::testing

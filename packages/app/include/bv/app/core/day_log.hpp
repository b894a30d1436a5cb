#pragma once
// The application's plain-text log: one file a local day,
// "belvantor-YYYY-MM-DD.log" in the log folder, one line an entry: the
// local time of the call ("YYYY-MM-DDTHH:MM:SS.mmm", and three more digits
// when the microseconds are not zero), a blank, the text. Lines are written
// on a writer thread of the log, one after the other in call order; a
// write that fails (the folder cannot be made, the file not opened) loses
// its line without a report and the next line is tried again.
//
// Thread safety: append from any thread.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace bv::app::core {

struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int microsecond = 0;
};
// The local time now.
LocalTime local_now();

std::string log_file_name(const LocalTime& t);
std::string log_line(const LocalTime& t, std::string_view text);

class DayLog {
public:
    struct Options {
        std::filesystem::path folder;
        std::function<LocalTime()> clock = local_now;
        // Runs on the writer thread before each write (tests slow it down).
        std::function<void()> before_write;
    };
    explicit DayLog(Options options);
    // Writes what is queued, then ends the writer thread.
    ~DayLog();
    DayLog(const DayLog&) = delete;
    DayLog& operator=(const DayLog&) = delete;

    // Takes the time now and queues the line; returns at once.
    void append(std::string_view text);
    // Returns once every line queued before the call has been tried.
    void flush();

private:
    void run();
    Options options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<LocalTime, std::string>> queue_;  // under mutex_
    std::size_t queued_ = 0, done_ = 0;                     // under mutex_
    bool ending_ = false;                                   // under mutex_
    std::thread writer_;
};

// The application's log in the log folder of `folders()`, or nothing at all
// in test mode.
void app_log(std::string_view text);
// Returns once the lines given to app_log so far have been tried.
void app_log_flush();
// The log folder's path (which app_log makes when it writes).
std::filesystem::path log_dir();

}  // namespace bv::app::core

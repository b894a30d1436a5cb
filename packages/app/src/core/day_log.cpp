#include <bv/app/core/day_log.hpp>
#include <bv/app/core/folders.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

namespace bv::app::core {

namespace fs = std::filesystem;

LocalTime local_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    const auto micro =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            int(micro < 0 ? micro + 1'000'000 : micro)};
}

std::string log_file_name(const LocalTime& t) {
    char name[96];
    std::snprintf(name, sizeof name, "belvantor-%04d-%02d-%02d.log", t.year, t.month, t.day);
    return name;
}

std::string log_line(const LocalTime& t, std::string_view text) {
    char stamp[128];
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                          t.minute, t.second, t.microsecond / 1000);
    if (t.microsecond % 1000 != 0) std::snprintf(stamp + n, sizeof stamp - n, "%03d", t.microsecond % 1000);
    std::string line = stamp;
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

DayLog::DayLog(Options options) : options_(std::move(options)), writer_([this] { run(); }) {}

DayLog::~DayLog() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void DayLog::append(std::string_view text) {
    LocalTime at = options_.clock();
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(at, std::string(text));
        ++queued_;
    }
    changed_.notify_all();
}

void DayLog::flush() {
    std::unique_lock lock(mutex_);
    const std::size_t target = queued_;
    changed_.wait(lock, [&] { return done_ >= target; });
}

void DayLog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
        if (queue_.empty()) return;
        auto [at, text] = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (options_.before_write) options_.before_write();
        std::error_code ec;
        fs::create_directories(options_.folder, ec);
        if (!ec) {
            std::ofstream out(options_.folder / log_file_name(at), std::ios::app | std::ios::binary);
            out << log_line(at, text);
        }
        lock.lock();
        ++done_;
        changed_.notify_all();
    }
}

namespace {
// Made at the first line: the folder is read from the environment then.
DayLog* process_log() {
    static const Folders where = folders();
    if (!where.logging) return nullptr;
    static DayLog log({.folder = where.log_dir});
    return &log;
}
}  // namespace

void app_log(std::string_view text) {
    if (auto* log = process_log()) log->append(text);
}

void app_log_flush() {
    if (auto* log = process_log()) log->flush();
}

fs::path log_dir() { return folders().log_dir; }

}  // namespace bv::app::core

/*
 * Reads and writes the settings document on disk without leaving a half-written file behind.
 * SettingsFile owns one writer thread: save stores the newest document under a mutex and wakes the
 * thread, which calls write_settings_file with the mutex released. Outcomes are posted back
 * through a QObject that belongs to the thread that created the SettingsFile, so that thread needs
 * an event loop. Destroying the object writes what is still waiting, then joins the thread.
 */
#include <bv/app/state/settings_file.hpp>

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QObject>
#include <QSaveFile>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace bv::app {

namespace {

std::string error_text(const QFileDevice& file, const std::filesystem::path& path) {
    return "Cannot write " + path.string() + ": " + file.errorString().toStdString();
}

// A rename is stored in the folder, so the folder needs its own fsync to survive a power cut.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename is done; only its durability is unsure
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Null means the file could not be read, for example because it does not exist yet. An empty file
// gives an empty string instead.
std::optional<std::string> read_settings_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// Returns null on success and the error text on failure. It blocks until the data is on disk.
std::optional<std::string> write_settings_file(const std::filesystem::path& file, const std::string& document) {
    const auto folder = file.parent_path();
    if (!QDir().mkpath(QString::fromStdString(folder.string())))
        return "Cannot create the folder " + folder.string() + ".";
    // QSaveFile writes to a temporary file, so the old settings stay whole until commit replaces
    // them.
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly)) return error_text(out, file);
    // The sealed values are no one else's business either.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // flush hands Qt's buffer to the system; without it the fsync below could miss data. A short
    // write counts as a failure.
    if (out.write(document.data(), qint64(document.size())) != qint64(document.size()) || !out.flush()) {
        out.cancelWriting();
        return error_text(out, file);
    }
    if (::fsync(out.handle()) != 0) {
        // Taken before cancelWriting, whose own system calls may change errno.
        const std::string why = std::strerror(errno);
        out.cancelWriting();
        return "Cannot write " + file.string() + ": " + why;
    }
    if (!out.commit()) return error_text(out, file);
    sync_folder(folder);
    return std::nullopt;
}

// The writer thread and what is waiting for it.
struct SettingsFile::Writer {
    // Guards next, waiting and stopping, which both threads use.
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<std::string> next;  // the newest document not yet written
    std::vector<Done> waiting;        // told once it is written
    bool stopping = false;
    std::thread thread;
};

SettingsFile::SettingsFile(std::filesystem::path file)
    : file_(std::move(file)), context_(std::make_unique<QObject>()), writer_(std::make_shared<Writer>()) {
    // Raw pointers are enough here, because the destructor joins the thread before the members go.
    writer_->thread = std::thread([w = writer_.get(), file = file_, context = context_.get()] {
        std::unique_lock lock(w->mutex);
        for (;;) {
            w->wake.wait(lock, [&] { return w->next || w->stopping; });
            // Stops only when nothing is left to write, so a save made just before destruction
            // still reaches the disk.
            if (!w->next) return;
            const std::string document = std::move(*w->next);
            w->next.reset();
            // Taken under the same lock as the document. If B and then C are saved while A is
            // being written, B is skipped, C is written once, and both callers get C's outcome.
            auto done = std::move(w->waiting);
            w->waiting.clear();
            lock.unlock();
            auto error = write_settings_file(file, document);
            if (!done.empty())
                QMetaObject::invokeMethod(
                    context,
                    [done = std::move(done), error = std::move(error)] {
                        for (const auto& d : done)
                            if (d) d(error);
                    },
                    Qt::QueuedConnection);
            lock.lock();
        }
    });
}

SettingsFile::~SettingsFile() {
    {
        std::lock_guard lock(writer_->mutex);
        // Set under the mutex, or the thread could miss the wake-up between its test and its
        // sleep.
        writer_->stopping = true;
    }
    writer_->wake.notify_one();
    writer_->thread.join();
}

void SettingsFile::save(std::string document, Done done) {
    {
        std::lock_guard lock(writer_->mutex);
        // Replaces a document that is still waiting, while its callback stays in the list.
        writer_->next = std::move(document);
        writer_->waiting.push_back(std::move(done));
    }
    writer_->wake.notify_one();
}

}  // namespace bv::app

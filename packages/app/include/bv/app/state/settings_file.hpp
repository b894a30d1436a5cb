#pragma once
// The settings file on disk. Every save writes a temporary file in the same
// folder, syncs it and renames it over "app.json", so a crash at any point
// leaves one whole document. Saves run on one writer thread in call order;
// one that is overtaken by a newer document before it starts is skipped,
// so the file ends holding the last document built.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace bv::app {

// The whole text, or none when it is missing or unreadable. Blocking.
std::optional<std::string> read_settings_file(const std::filesystem::path& file);

// Writes the whole document crash-safe, creating the folder with its
// parents; the file is private to the user. Blocking. The error's text when
// it fails.
std::optional<std::string> write_settings_file(const std::filesystem::path& file, const std::string& document);

class SettingsFile {
public:
    // A save's outcome: none, or the file error's text.
    using Done = std::function<void(std::optional<std::string> error)>;

    // `done` callbacks are called on the thread that constructs this (it
    // must run a Qt event loop).
    explicit SettingsFile(std::filesystem::path file);
    // Finishes the saves still pending.
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const std::filesystem::path& path() const { return file_; }
    std::optional<std::string> read() const { return read_settings_file(file_); }
    void save(std::string document, Done done = {});

private:
    struct Writer;
    std::filesystem::path file_;
    std::unique_ptr<QObject> context_;
    std::shared_ptr<Writer> writer_;
};

}  // namespace bv::app

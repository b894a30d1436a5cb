#pragma once
// The host's controllers that are known or refused, kept in
// "controllers.txt" as lines "known <hex key>" and "refused <hex key>".

#include <bv/crypto/state_file.hpp>
#include <bv/session/host_services.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace bv::client {

using ControllerKey = crypto::PublicKey;

struct ControllerSets {
    std::set<ControllerKey> known;
    std::set<ControllerKey> refused;
    friend bool operator==(const ControllerSets&, const ControllerSets&) = default;
};

// Reads the file's text; `name` is the path as the error texts show it.
// Content that is not UTF-8 or a line that does not read is an error.
crypto::IoResult<ControllerSets> parse_controllers(std::string_view text, const std::string& name);
// Known lines first, then refused ones, each group in key order, lower case.
std::string format_controllers(const ControllerSets& sets);

class TrustStore final : public session::TrustStore {
public:
    TrustStore(std::filesystem::path path, ControllerSets sets) : path_(std::move(path)), sets_(std::move(sets)) {}

    bool is_known(const ControllerKey& key) const override;
    bool is_refused(const ControllerKey& key) const override;
    // Adds the key to the known ones and rewrites the file when it is new;
    // a failed write is dropped and the key stays known in memory.
    void remember(const ControllerKey& key) override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    ControllerSets sets_;
};

// Loads the store; a missing file gives an empty one and is not created.
crypto::IoResult<std::shared_ptr<TrustStore>> read_lines_file(const std::filesystem::path& path);

// 64 hex digits of either case.
std::optional<ControllerKey> parse_hex_id(std::string_view text);

// Eight groups of eight lower-case hex digits, separated by single spaces.
std::string fingerprint_text(const ControllerKey& key);

}  // namespace bv::client

#include <bv/client/host/trust_store.hpp>

#include <bv/base/bytes.hpp>
#include <bv/base/protobuf.hpp>
#include <bv/register/identifiers.hpp>

namespace bv::client {

std::optional<ControllerKey> parse_hex_id(std::string_view text) { return reg::parse_hex32(text); }

std::string fingerprint_text(const ControllerKey& key) {
    const auto hex = base::to_hex(key);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 8) {
        if (i) out.push_back(' ');
        out.append(hex, i, 8);
    }
    return out;
}

crypto::IoResult<ControllerSets> parse_controllers(std::string_view text, const std::string& name) {
    if (!base::utf8_scalar_count(text))
        return std::unexpected(crypto::IoError::other(std::errc::illegal_byte_sequence, name + ": not valid UTF-8"));
    ControllerSets sets;
    std::size_t number = 0;
    for (auto raw : crypto::split_state_lines(text)) {
        ++number;
        const auto line = reg::trim_white_space(raw);
        if (line.empty()) continue;
        const auto space = line.find(' ');
        std::optional<ControllerKey> key;
        if (space != std::string_view::npos) key = parse_hex_id(line.substr(space + 1));
        const auto word = line.substr(0, space);
        if (key && word == "known") {
            sets.known.insert(*key);
        } else if (key && word == "refused") {
            sets.refused.insert(*key);
        } else {
            return std::unexpected(crypto::IoError::other(std::errc::invalid_argument,
                                                          name + ": line " + std::to_string(number) + " unreadable"));
        }
    }
    return sets;
}

std::string format_controllers(const ControllerSets& sets) {
    std::string out;
    for (const auto& key : sets.known) out.append("known ").append(base::to_hex(key)).push_back('\n');
    for (const auto& key : sets.refused) out.append("refused ").append(base::to_hex(key)).push_back('\n');
    return out;
}

bool TrustStore::is_known(const ControllerKey& key) const {
    std::lock_guard lock(mutex_);
    return sets_.known.contains(key);
}

bool TrustStore::is_refused(const ControllerKey& key) const {
    std::lock_guard lock(mutex_);
    return sets_.refused.contains(key);
}

void TrustStore::remember(const ControllerKey& key) {
    std::lock_guard lock(mutex_);
    if (!sets_.known.insert(key).second) return;
    (void)crypto::replace_state_file(path_, base::as_bytes(format_controllers(sets_)));
}

crypto::IoResult<std::shared_ptr<TrustStore>> read_lines_file(const std::filesystem::path& path) {
    auto content = crypto::read_state_file(path);
    if (!content) return std::unexpected(content.error());
    ControllerSets sets;
    if (*content) {
        auto parsed = parse_controllers(base::as_chars(**content), path.string());
        if (!parsed) return std::unexpected(parsed.error());
        sets = std::move(*parsed);
    }
    return std::make_shared<TrustStore>(path, std::move(sets));
}

}  // namespace bv::client

#include <bv/client/identity_file.hpp>

#include <bv/client/host/host_shared.hpp>
#include <bv/crypto/state_file.hpp>

#include <system_error>

namespace bv::client {

namespace {

std::string path_error(const std::filesystem::path& path, const std::string& text) {
    return path.string() + ": " + text;
}

}  // namespace

std::expected<LoadedIdentity, std::string> load_identity(const std::filesystem::path& folder) {
    return load_identity(folder, static_cast<std::uint64_t>(unix_seconds_now()));
}

std::expected<LoadedIdentity, std::string> load_identity(const std::filesystem::path& folder, std::uint64_t now) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(path_error(folder, ec.message()));
    const auto file = folder / identity_file_name;

    auto identity = [&]() -> std::expected<crypto::DeviceIdentity, std::string> {
        // Two rounds at most: a key that another process stored between our
        // read and our create is read back instead of being replaced.
        for (int round = 0; round < 2; ++round) {
            auto content = crypto::read_state_file(file);
            if (!content) return std::unexpected(path_error(file, content.error().display()));
            if (*content) {
                auto loaded = crypto::identity_from_pkcs8(**content);
                if (!loaded) return std::unexpected(std::string("identity.pk8 is not a key"));
                return std::move(*loaded);
            }
            auto fresh = crypto::generate_identity();
            if (!fresh) return std::unexpected(fresh.error().display());
            auto created = crypto::create_state_file(file, fresh->pkcs8());
            if (!created) return std::unexpected(path_error(file, created.error().display()));
            if (*created) return std::move(*fresh);
        }
        return std::unexpected(path_error(file, "the file keeps changing"));
    }();
    if (!identity) return std::unexpected(identity.error());

    auto tls = crypto::load_tls_identity(std::move(*identity), now);
    if (!tls) return std::unexpected(tls.error().display());
    return std::move(*tls);
}

}  // namespace bv::client

#include <bv/app/state/protection_key.hpp>

#include <bv/crypto/state_file.hpp>

// Before Qt, whose "signals" keyword would break GIO's headers.
#include <libsecret/secret.h>

#include "../qt/background.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace bv::app {

namespace {

// One item of ours in the user's default collection.
const SecretSchema& key_schema() {
    static const SecretSchema schema = {
        "org.belvantor.SettingsKey", SECRET_SCHEMA_NONE, {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}}};
    return schema;
}
constexpr const char* purpose = "settings";

// The key as the Secret Service keeps it: base64 text, wiped after use.
base::SecretBytes key_text(const ProtectionKey& key) {
    base::SecretBytes text(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(reinterpret_cast<char*>(text.data()), text.size(), key.data(), key.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return text;
}

std::optional<ProtectionKey> key_from_text(const char* text) {
    ProtectionKey key;
    std::size_t size = 0;
    if (sodium_base642bin(key.data(), key.size(), text, std::strlen(text), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        size != key.size())
        return std::nullopt;
    return key;
}

struct GErrorFree {
    GError* error = nullptr;
    ~GErrorFree() {
        if (error) g_error_free(error);
    }
};

// The key in the Secret Service, made there on first use; none when no
// service answers or it refuses.
std::optional<ProtectionKey> secret_service_key() {
    // Without a session bus libsecret would try to start one.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return std::nullopt;
    GErrorFree lookup;
    gchar* stored = secret_password_lookup_sync(&key_schema(), nullptr, &lookup.error, "purpose", purpose, nullptr);
    if (lookup.error) return std::nullopt;
    if (stored) {
        auto key = key_from_text(stored);
        secret_password_free(stored);  // wipes it
        if (key) return key;
    }
    auto key = new_protection_key();
    const auto text = key_text(key);
    GErrorFree store;
    const bool stored_now =
        secret_password_store_sync(&key_schema(), SECRET_COLLECTION_DEFAULT, "Belvantor settings key",
                                   reinterpret_cast<const char*>(text.data()), nullptr, &store.error, "purpose",
                                   purpose, nullptr);
    if (!stored_now || store.error) return std::nullopt;
    return key;
}

std::optional<ProtectionKey> key_of(const base::Bytes& content) {
    if (content.size() != protection_key_size) return std::nullopt;
    ProtectionKey key;
    std::memcpy(key.data(), content.data(), key.size());
    return key;
}

}  // namespace

std::filesystem::path default_key_file() {
    const char* test = std::getenv("BELVANTOR_TEST_MODE");
    if (test && *test) return std::filesystem::temp_directory_path() / "belvantor-test" / "settings.key";
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        data = std::filesystem::path(home ? home : "") / ".local" / "share";
    }
    return data / "belvantor" / "settings.key";
}

std::optional<ProtectionKey> key_file_key(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto content = crypto::read_state_file(file);
        if (!content) return std::nullopt;
        if (*content) {
            auto key = key_of(**content);
            base::wipe(content->value().data(), content->value().size());
            if (key) return key;
            // Not a key of ours: what it sealed cannot be opened any more.
            auto fresh = new_protection_key();
            if (!crypto::replace_state_file(file, fresh.view())) return std::nullopt;
            return fresh;
        }
        auto fresh = new_protection_key();
        auto created = crypto::create_state_file(file, fresh.view());
        if (!created) return std::nullopt;
        if (*created) return fresh;
        // Another process made it first: read its key.
    }
    return std::nullopt;
}

std::optional<LoadedKey> load_protection_key(const KeyPlaces& places) {
    if (places.secret_service)
        if (auto key = secret_service_key()) return LoadedKey{*key, LoadedKey::From::secret_service};
    if (auto key = key_file_key(places.key_file)) return LoadedKey{*key, LoadedKey::From::key_file};
    return std::nullopt;
}

void load_protection_key_in_background(KeyPlaces places, std::function<void(std::optional<LoadedKey>)> done) {
    detail::run_in_background([places = std::move(places)] { return load_protection_key(places); }, std::move(done));
}

}  // namespace bv::app

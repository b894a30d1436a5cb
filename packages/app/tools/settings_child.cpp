// Drives the settings file and the protection key in a process of its own,
// for tests that kill it part way or run it on another session bus.
//   settings_child saves FILE COUNT        COUNT overlapping saves
//   settings_child key FILE                the key file's key, as hex
//   settings_child secrets APP KEYFILE [TOKEN PASSWORD]
//       loads the key and the settings, prints what it read as JSON, then
//       saves them (with the given token and fixed password, when given)
#include <bv/app/state/protection_key.hpp>
#include <bv/app/state/settings.hpp>
#include <bv/app/state/settings_file.hpp>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace bv::app;

namespace {

// A document large enough that writing it takes a while.
std::string document(int i) {
    Settings s = Settings::initial(build_link_service());
    // Appended, not "n" + to_string(i): GCC 12 at -O3 warns falsely (-Wrestrict) on that form.
    s.computer_name = std::string("n").append(std::to_string(i));
    for (int r = 0; r < 400; ++r) s.recent.push_back({std::to_string(100000000 + r), std::string(40, 'x')});
    return write_settings(s, nullptr);
}

int saves(const std::string& file, int count) {
    int argc = 1;
    char name[] = "settings_child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // A second writer beside the queue, as another instance would be.
    std::thread other([&] {
        for (int i = 0; i < count; i += 7) (void)write_settings_file(file, document(i));
    });
    {
        SettingsFile settings(file);
        for (int i = 0; i < count; ++i) {
            settings.save(document(i));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    other.join();
    return 0;
}

int key(const std::string& file) {
    auto key = key_file_key(file);
    if (!key) return 1;
    for (auto b : key->bytes) std::printf("%02x", b);
    std::printf("\n");
    return 0;
}

int secrets(const std::string& file, const std::string& key_file, const char* token, const char* password) {
    const auto link = build_link_service();
    const auto loaded = load_protection_key({key_file, true});
    const ProtectionKey* key = loaded ? &loaded->key : nullptr;
    Settings s = read_settings(read_settings_file(file).value_or(""), Settings::initial(link), link, key);
    nlohmann::json out;
    out["from"] = !loaded ? "none" : loaded->from == LoadedKey::From::secret_service ? "secret_service" : "key_file";
    out["server"] = s.server.address;
    out["token"] = s.server.token ? nlohmann::json(*s.server.token) : nlohmann::json(nullptr);
    out["fixed_password"] = s.fixed_password ? nlohmann::json(*s.fixed_password) : nlohmann::json(nullptr);
    out["computer_name"] = s.computer_name ? nlohmann::json(*s.computer_name) : nlohmann::json(nullptr);
    std::cout << out.dump() << std::endl;
    if (token) {
        s.server.token = token;
        s.fixed_password = password;
        s.computer_name = "Desk";
    }
    if (auto error = write_settings_file(file, write_settings(s, key))) {
        std::cerr << *error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "saves" && argc == 4) return saves(argv[2], std::stoi(argv[3]));
    if (mode == "key" && argc == 3) return key(argv[2]);
    if (mode == "secrets" && (argc == 4 || argc == 6))
        return secrets(argv[2], argv[3], argc == 6 ? argv[4] : nullptr, argc == 6 ? argv[5] : nullptr);
    std::cerr << "usage: settings_child saves FILE COUNT | key FILE | secrets APP KEYFILE [TOKEN PASSWORD]\n";
    return 2;
}

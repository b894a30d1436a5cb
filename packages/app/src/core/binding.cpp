#include <bv/app/core/binding.hpp>
#include <bv/app/texts.hpp>

#include <dlfcn.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../json_text.hpp"

namespace bv::app::core {

namespace {

// dlopen of a plain name as the program's RUNPATH ($ORIGIN) would find it,
// done by hand: under a sanitizer dlopen searches as the sanitizer's
// runtime library, not as the program. First a copy already loaded, then
// the program's folder, then the system's search.
void* open_library(const std::string& path, std::string& error) {
    if (path.find('/') == std::string::npos) {
        if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) return h;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec)
            if (void* h = dlopen((exe.parent_path() / path).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        error = why ? why : "the library does not open";
    }
    return h;
}

template <typename F>
bool bind(void* library, const char* name, F& out, std::string& missing) {
    out = reinterpret_cast<F>(dlsym(library, name));
    if (!out && missing.empty()) missing = std::string("the library has no ") + name;
    return out != nullptr;
}

// The document as a text for one call, wiped after it: requests carry
// passwords and tokens.
template <typename Call>
auto with_text(const Json& document, Call call) {
    std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    struct Wipe {
        std::string& s;
        ~Wipe() { sodium_memzero(s.data(), s.size()); }
    } wipe{text};
    return call(text.c_str());
}

}  // namespace

std::expected<Json, CoreError> read_event(std::string_view text) {
    auto parsed = detail::decode_json(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(CoreError{"the core sent an event that is not a JSON object"});
    return std::move(*parsed);
}

bool is_terminal(const Json& event) {
    const auto it = event.find("event");
    if (it == event.end() || !it->is_string()) return false;
    const auto& name = it->get_ref<const std::string&>();
    return name == "ended" || name == "failed" || name == "identity_changed";
}

std::expected<std::shared_ptr<Core>, std::string> Core::open(const std::string& path) {
    std::string error;
    void* library = open_library(path, error);
    if (!library) return std::unexpected(error);
    CoreFunctions f;
    std::string missing;
    bind(library, "bv_version", f.version, missing);
    bind(library, "bv_session_start", f.session_start, missing);
    bind(library, "bv_session_poll", f.session_poll, missing);
    bind(library, "bv_session_end", f.session_end, missing);
    bind(library, "bv_session_free", f.session_free, missing);
    bind(library, "bv_session_screen", f.session_screen, missing);
    bind(library, "bv_screen_release", f.screen_release, missing);
    bind(library, "bv_string_free", f.string_free, missing);
    // Kept open: a library missing an export may still be the one that
    // another part of the process loaded.
    if (!missing.empty()) return std::unexpected(missing);
    f.session_input = reinterpret_cast<decltype(f.session_input)>(dlsym(library, "bv_session_input"));
    HostFunctions h;
    bind(library, "bv_host_start", h.host_start, missing);
    bind(library, "bv_host_poll", h.host_poll, missing);
    bind(library, "bv_host_set", h.host_set, missing);
    bind(library, "bv_host_answer", h.host_answer, missing);
    bind(library, "bv_host_end_session", h.host_end_session, missing);
    bind(library, "bv_host_stop", h.host_stop, missing);
    // Without every host export the core is an old one: it still controls.
    return std::make_shared<Core>(library, f, missing.empty() ? std::optional(h) : std::nullopt);
}

std::shared_ptr<Core> CoreLoader::get() {
    if (!tried_) {
        tried_ = true;
        ++attempts_;
        auto opened = Core::open(path_);
        if (opened) core_ = std::move(*opened);
        else missing_ = texts().t("core.missing", {{"file", core_file_name}, {"why", opened.error()}});
    }
    return core_;
}

namespace {
CoreLoader& process_loader() {
    static CoreLoader loader([] {
        const char* path = std::getenv("BV_CORE_LIB");
        return std::string(path ? path : core_file_name);
    }());
    return loader;
}
}  // namespace

std::shared_ptr<Core> Core::instance() { return process_loader().get(); }
std::optional<std::string> Core::missing_text() {
    auto& loader = process_loader();
    loader.get();
    return loader.missing_text();
}

std::optional<std::string> Core::take(char* text) const {
    if (!text) return std::nullopt;
    std::string out(text);
    f_.string_free(text);
    return out;
}

std::string Core::version() const { return take(f_.version()).value_or("?"); }

std::expected<std::uint64_t, CoreError> Core::start_session(const Json& request) const {
    const std::uint64_t id = with_text(request, f_.session_start);
    if (id == 0) return std::unexpected(CoreError{refused});
    return id;
}

void Core::release_screen(void* screen) const {
    if (screen) f_.screen_release(screen);
}

PollRound Core::poll_round(const std::function<char*()>& poll, bool stop_at_terminal) const {
    PollRound round;
    while (auto text = take(poll())) {
        auto event = read_event(*text);
        sodium_memzero(text->data(), text->size());  // a host's texts carry its password
        if (!event) {
            round.error = event.error();
            break;
        }
        const bool terminal = stop_at_terminal && is_terminal(*event);
        round.events.push_back(std::move(*event));
        if (terminal) {
            round.terminal = true;
            break;
        }
    }
    return round;
}

void CoreSession::end() {
    if (!closed_) core_->functions().session_end(id_);
}

void CoreSession::input(const Json& items) {
    const auto input = core_->functions().session_input;
    if (closed_ || !input || !items.is_array() || items.empty()) return;
    with_text(items, [&](const char* text) { return input(id_, text); });
}

void* CoreSession::screen() { return closed_ ? nullptr : core_->functions().session_screen(id_); }

void CoreSession::close() {
    if (closed_) return;
    closed_ = true;
    core_->functions().session_free(id_);
}

PollRound CoreSession::poll() {
    if (closed_) return {};
    return core_->poll_round([this] { return core_->functions().session_poll(id_); }, true);
}

void HostHandle::set(const Json& settings) {
    if (stopped_) return;
    with_text(settings, [&](const char* text) { f_.host_set(id_, text); });
}

void HostHandle::answer(std::uint32_t prompt, bool accept) {
    if (!stopped_) f_.host_answer(id_, prompt, accept ? 1 : 0);
}

void HostHandle::end_session() {
    if (!stopped_) f_.host_end_session(id_);
}

PollRound HostHandle::poll() {
    if (stopped_) return {};
    return core_->poll_round([this] { return f_.host_poll(id_); }, false);
}

void HostHandle::stop() {
    if (stopped_) return;
    stopped_ = true;
    f_.host_stop(id_);
}

std::expected<std::uint64_t, CoreError> start_host(const Core&, const HostFunctions& functions, const Json& config) {
    const std::uint64_t id = with_text(config, functions.host_start);
    if (id == 0) return std::unexpected(CoreError{refused});
    return id;
}

}  // namespace bv::app::core

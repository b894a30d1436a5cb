/*
 * Starts the program from a throwaway folder with pipes on its standard streams, and watches its
 * window over a separate X connection. Two reader threads, started by the constructor of
 * ProgramRun, fill a line list and an error text under one mutex; line() walks that list with a
 * cursor that only moves forward. Commands go the other way through send(), into an input pipe
 * that stays open until destruction. wait() reaps the process and joins the readers, so output and
 * errors are sure to be complete only after it. XClient shares nothing with the run but the
 * display, and finds the window by its title.
 */
#include "support/program_run.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QImage>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace bv::program::testing {

namespace fs = std::filesystem;

ProgramFolder::ProgramFolder(bool app, bool core) {
    char name[] = "/tmp/bv-program-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    path_ = name;
    // Copies, not links: the program finds its folder from its own file.
    fs::copy_file(BV_PROGRAM_DIR "/belvantor", path_ + "/belvantor");
    fs::copy_file(BV_PROGRAM_DIR "/libbelvantor_engine.so", path_ + "/libbelvantor_engine.so");
    if (app) {
        fs::create_directory(path_ + "/data");
        fs::copy_file(BV_TEST_APP, path_ + "/data/app.so");
    }
    if (core) add_core();
}

// copy_file refuses an existing target, so a folder can be given a core once: a second add_core(),
// or add_real_core() after it, throws.
void ProgramFolder::add_core() const { fs::copy_file(BV_TEST_CORE, path_ + "/libbelvantor_client.so"); }

void ProgramFolder::add_real_core() const { fs::copy_file(BV_REAL_CORE, path_ + "/libbelvantor_client.so"); }

ProgramFolder::~ProgramFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ProgramRun::ProgramRun(const ProgramFolder& folder, const RunOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's own pipe ends out of the child. The dup2 actions below clear
    // that flag on descriptors 0, 1 and 2, the copies the child keeps.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, std::size_t(eq - *e))] = eq + 1;
    }
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    if (!options.display.empty()) env["DISPLAY"] = options.display;
    env["QT_QPA_PLATFORM"] = "xcb";
    // A runtime folder of the program's own, so the toolkit has nothing to say.
    fs::create_directories(folder.path() + "/run");
    fs::permissions(folder.path() + "/run", fs::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = folder.path() + "/run";
    // Applied last, so a test's own entries win over the inherited ones and over those set above,
    // DISPLAY included.
    for (const auto& [k, v] : options.environment) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // Filled only once env_text is complete: a growing vector moves its strings, which would leave
    // earlier data() pointers dangling.
    std::vector<char*> envp, argv;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = folder.program();
    // Inside a namespace through `ip netns exec`, which then runs the
    // program itself (so it still finds its folder from its own file).
    std::string ip = "/usr/bin/ip", netns = "netns", exec = "exec", ns = options.netns;
    // With netns "a" the command becomes /usr/bin/ip netns exec a PROGRAM ARGS; without it argv
    // starts at PROGRAM. Either way argv[0] is an absolute path, which posix_spawn needs since it
    // does not search PATH and the working folder changes before the exec.
    if (!options.netns.empty()) {
        for (auto* a : {&ip, &netns, &exec, &ns}) argv.push_back(a->data());
    }
    argv.push_back(program.data());
    std::vector<std::string> args = options.arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here. While the test itself held a write end of the output
    // or error pipe, the readers would never see the end of it and wait() would hang in join().
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    out_thread_ = std::thread([this] { read_out(); });
    err_thread_ = std::thread([this] { read_err(); });
}

ProgramRun::~ProgramRun() {
    // A set code_ means the process is already reaped and the readers joined. Otherwise kill and
    // wait() do both, since destroying a joinable std::thread terminates the test.
    if (!code_) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (in_ >= 0) close(in_);
}

void ProgramRun::read_out() {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, std::size_t(n));
        std::lock_guard lock(mutex_);
        // A read can end in the middle of a line, so the rest stays in pending for the next one:
        // "rea" then "dy\nar" gives "ready" and keeps "ar". Text after the last newline is dropped
        // when the output ends.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    close(out_);
    std::lock_guard lock(mutex_);
    out_ended_ = true;
    changed_.notify_all();
}

void ProgramRun::read_err() {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(err_, buf, sizeof buf);
        if (n <= 0) break;
        // No notification here, as nothing waits for error text. Reading it steadily matters all
        // the same: a full pipe would block the program.
        std::lock_guard lock(mutex_);
        err_text_.append(buf, std::size_t(n));
    }
    close(err_);
}

void ProgramRun::send(const std::vector<std::string>& fields) {
    std::string line;
    // An empty field keeps its place between two tabs: {"call", "x", "", "none"} is sent as
    // "call\tx\t\tnone\n".
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
    line += '\n';
    if (write(in_, line.data(), line.size()) != ssize_t(line.size())) ADD_FAILURE() << "the program's input is closed";
}

std::string ProgramRun::line(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // seen_ also moves past lines that do not match, so a line skipped once cannot be asked
        // for later; callers have to ask in the order of output. The scan comes before the
        // out_ended_ check, so lines printed just before the exit are still found.
        for (; seen_ < lines_.size(); ++seen_)
            if (lines_[seen_].starts_with(prefix)) return lines_[seen_++];
        if (out_ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    ADD_FAILURE() << "no line \"" << prefix << "\"; errors: " << err_text_;
    return {};
}

std::string ProgramRun::show_screen(const std::string& address, int call) {
    send({"call", "belvantor/screen", "attach", "i64", address});
    const std::string reply = line("reply " + std::to_string(call) + " ok");
    // The id is the last word: "reply 1 ok 7" gives "7". An empty reply gives an empty id, because
    // npos + 1 wraps to 0.
    const std::string id = reply.substr(reply.rfind(' ') + 1);
    send({"show", id});
    line("shown");
    return id;
}

std::vector<std::string> ProgramRun::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

int ProgramRun::wait() {
    if (code_) return *code_;
    int status = 0;
    // Blocks without a time limit. The result is kept in code_, so later calls return it and never
    // wait again on a reaped pid. A program ended by SIGKILL (9) gives 137.
    waitpid(pid_, &status, 0);
    out_thread_.join();
    err_thread_.join();
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *code_;
}

std::string ProgramRun::errors() {
    std::lock_guard lock(mutex_);
    return err_text_;
}

void Shot::save(const std::string& path) const {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, 0xff000000u | at(x, y));
    image.save(QString::fromStdString(path));
}

struct XClient::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }
};

XClient::XClient(const std::string& display) : impl_(new Impl) {
    impl_->c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(impl_->c)) std::abort();
    impl_->root = xcb_setup_roots_iterator(xcb_get_setup(impl_->c)).data->root;
}

XClient::~XClient() {
    xcb_disconnect(impl_->c);
    delete impl_;
}

std::uint32_t XClient::program_window() {
    xcb_connection_t* c = impl_->c;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, impl_->root), nullptr);
    if (!tree) return 0;
    std::uint32_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    // Looks only at direct children of the root, which is where the window sits when no window
    // manager reparents it. A window may vanish between two requests; its reply is then null and
    // it counts as no match.
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool mapped = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attr);
        if (!mapped) continue;
        auto* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
        // The property value carries no terminating zero, hence the explicit length. The request
        // reads at most 64 units of four bytes, 256 bytes, and the title must match exactly.
        if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                std::size_t(xcb_get_property_value_length(name))) == "Belvantor")
            found = children[i];
        std::free(name);
    }
    std::free(tree);
    return found;
}

std::uint32_t XClient::wait_program_window() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::uint32_t w = program_window()) return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the program's window did not appear";
    return 0;
}

Geometry XClient::geometry(std::uint32_t window) {
    auto* g = xcb_get_geometry_reply(impl_->c, xcb_get_geometry(impl_->c, window), nullptr);
    Geometry out;
    if (g) out = Geometry{g->x, g->y, g->width, g->height};
    std::free(g);
    return out;
}

Shot XClient::shot(const Geometry& a) {
    Shot s;
    // Reads from the root, so the area is in screen coordinates, as geometry() gives them for a
    // child of the root. An area reaching off the screen is refused by the server, and the Shot
    // stays empty.
    auto* img = xcb_get_image_reply(impl_->c,
                                    xcb_get_image(impl_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->root, std::int16_t(a.x),
                                                  std::int16_t(a.y), std::uint16_t(a.width),
                                                  std::uint16_t(a.height), ~0u),
                                    nullptr);
    if (!img) return s;
    s.width = a.width;
    s.height = a.height;
    const auto* p = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(img));
    // Takes one 32-bit word per pixel with no row padding; the top byte carries no colour and is
    // masked off, so that pixels compare as 0xRRGGBB.
    s.pixels.assign(p, p + std::size_t(a.width) * a.height);
    for (auto& px : s.pixels) px &= 0xffffff;
    std::free(img);
    return s;
}

void XClient::close(std::uint32_t window) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = impl_->atom("WM_PROTOCOLS");
    e.data.data32[0] = impl_->atom("WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window. No reply is awaited, so the flush is what sends it out.
    xcb_send_event(impl_->c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    xcb_flush(impl_->c);
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    // Channels are compared one by one: at tolerance 12, 0x204080 and 0x2a4a8a are near (10 apart
    // in each), while 0xffffff and 0xf2ffff are not (13 in red).
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
    return true;
}

}  // namespace bv::program::testing

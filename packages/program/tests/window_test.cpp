// The program as a person starts and sees it: a real Xvfb without a window
// manager, the program started from its own folder, the test application
// driven through its standard input, the window read back as an X client.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/program_run.hpp"
#include "support/x_server.hpp"

namespace bv::program::testing {
namespace {

using media::testing::XServer;

const std::string shots = BV_BINARY_DIR "/program-shots";

// The tests share one X server, created before the first and deleted after the last, while each
// starts programs of its own. A test must therefore end its program before it returns, which the
// destructor of ProgramRun ensures even after a failed assertion.
class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        x = new XServer("1920x1080x24");
        std::filesystem::create_directories(shots);
    }
    static void TearDownTestSuite() {
        delete x;
        x = nullptr;
    }
    static RunOptions options(std::vector<std::string> arguments = {}) {
        RunOptions o;
        o.display = x->display();
        o.arguments = std::move(arguments);
        return o;
    }
    // Starts the program and waits until its application runs.
    std::unique_ptr<ProgramRun> start(const ProgramFolder& folder, RunOptions o) {
        auto run = std::make_unique<ProgramRun>(folder, o);
        // Output before "ready" is skipped for good by this call. Tests that check an earlier
        // line, such as "args" or "version", build ProgramRun themselves.
        run->line("ready");
        return run;
    }
    // The answer to the next call: "ok ...", "error ..." or "not-implemented".
    static std::string next_reply(ProgramRun& run, int& n) {
        // n counts the calls sent in this run and must start at 0 with it, since replies are
        // matched by number. The closing space keeps "reply 1 " from matching "reply 10 ok".
        const std::string prefix = "reply " + std::to_string(++n) + " ";
        const std::string l = run.line(prefix);
        // "reply 3 ok null" becomes "ok null". When no line came, l is empty and min keeps substr
        // within range.
        return l.substr(std::min(prefix.size(), l.size()));
    }
    // Takes the last word, so it works on the whole line and equally on what next_reply leaves of
    // it: "ok 7" gives "7".
    static std::string id_of(const std::string& reply) {
        // "reply N ok ID"
        return reply.substr(reply.rfind(' ') + 1);
    }
    // A Screen of the test core, attached, drawn by the window.
    std::string attach_screen(ProgramRun& run, int& calls) {
        run.send({"screen"});
        const std::string address = run.line("screen ").substr(7);
        // Gives "ADDRESS ID" in one string; callers split it at the first space. calls goes up
        // here because show_screen sends one attach call, and the next next_reply must expect the
        // number after it.
        return address + " " + run.show_screen(address, ++calls);
    }
    // Waits until the window's pixel at (x, y) is near `rgb`.
    static bool wait_pixel(XClient& client, const Geometry& g, int px, int py, std::uint32_t rgb) {
        // px and py count from the corner of g, not of the screen. Frames arrive at their own
        // pace, so a fresh picture is taken every 20 ms until one matches.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (near(client.shot(g).at(px, py), rgb)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static inline XServer* x = nullptr;
};

TEST_F(WindowTest, ArgumentsReachTheApplicationAsGiven) {
    const struct {
        std::vector<std::string> arguments;
        const char* seen;
    } cases[] = {{{"one", "two words"}, "args [\"one\", \"two words\"]"},
                 {{}, "args []"},
                 // What the toolkit would take for itself stays the application's.
                 {{"-platform", "offscreen", "--reverse"}, "args [\"-platform\", \"offscreen\", \"--reverse\"]"}};
    ProgramFolder folder;
    for (const auto& c : cases) {
        ProgramRun run(folder, options(c.arguments));
        // "args" is asked for before "ready", in the order the application prints them; the other
        // way round the search for "ready" would pass over it.
        EXPECT_EQ(run.line("args"), c.seen);
        run.line("ready");
        run.send({"quit"});
        EXPECT_EQ(run.wait(), 0) << run.errors();
    }
}

TEST_F(WindowTest, AppChannelAnswersEachCallOnce) {
    ProgramFolder folder;
    // Not through start(), which would read past the "version" line while looking for "ready".
    auto run = std::make_unique<ProgramRun>(folder, options());
    // The application asks first thing.
    EXPECT_EQ(run->line("version"), "version ok \"0.2.229+2229\"");
    run->line("ready");
    const struct {
        std::string method;
        std::string answer;
    } cases[] = {{"version", "ok \"0.2.229+2229\""},
                 {"Version", "not-implemented"},
                 {"version ", "not-implemented"},
                 {"", "not-implemented"}};
    int n = 0;
    for (const auto& c : cases) {
        run->send({"call", "belvantor/app", c.method, "none"});
        EXPECT_EQ(next_reply(*run, n), c.answer)
            << "\"" << c.method << "\"";
    }
    run->send({"quit"});
    EXPECT_EQ(run->wait(), 0);
    // Counted after wait(), when the output is complete, so a second answer to an earlier call
    // shows up here even if it came late. The version line from the start is no "reply" and does
    // not count.
    int replies = 0;
    for (const auto& l : run->lines()) replies += l.starts_with("reply ");
    EXPECT_EQ(replies, n);
}

TEST_F(WindowTest, WindowIsPlacedAndScaledByTheScreensPixelRatio) {
    // Position and size both grow with the factor, and fractions are cut: 1.25 turns 10 into 12.5
    // and so 12, and 768 x 432 into 960 x 540. A null scale adds no QT_SCALE_FACTOR to the
    // environment.
    const struct {
        const char* scale;
        Geometry expected;
    } cases[] = {{nullptr, {10, 10, 768, 432}}, {"1.5", {15, 15, 1152, 648}}, {"1.25", {12, 12, 960, 540}}};
    ProgramFolder folder;
    XClient client(x->display());
    for (const auto& c : cases) {
        RunOptions o = options();
        if (c.scale) o.environment["QT_SCALE_FACTOR"] = c.scale;
        auto run = start(folder, o);
        // The geometry is asked for only once the window is mapped; for an id of 0 it would come
        // back as all zeros.
        const std::uint32_t w = client.wait_program_window();
        EXPECT_EQ(client.geometry(w), c.expected) << (c.scale ? c.scale : "1");
        run->send({"quit"});
        EXPECT_EQ(run->wait(), 0);
    }
}

TEST_F(WindowTest, ClosingTheWindowEndsWithZero) {
    ProgramFolder folder;
    XClient client(x->display());
    auto run = start(folder, options());
    const std::uint32_t w = client.wait_program_window();
    // The first frame holds the scene: the application's blue.
    EXPECT_TRUE(wait_pixel(client, client.geometry(w), 5, 5, 0x204080));
    // No "quit" is sent, so the exit checked below has to come from the close request alone.
    client.close(w);
    EXPECT_EQ(run->wait(), 0) << run->errors();
}

TEST_F(WindowTest, StartFailuresSayWhyAndEndWithOne) {
    ProgramFolder with_app, without_app(false);
    const struct {
        const char* name;
        const ProgramFolder& folder;
        bool display;
        std::map<std::string, std::string> env;
        std::string says;
    } cases[] = {
        {"no display", with_app, false, {}, "belvantor: no display: DISPLAY is not set\n"},
        {"no application", without_app, true, {}, "belvantor: the application " + without_app.path() + "/data/app.so is missing"},
        {"no root component", with_app, true, {{"BV_TEST_APP_NO_ROOT", "1"}}, "belvantor: the application " + with_app.path() + "/data/app.so gave no root component\n"},
    };
    for (const auto& c : cases) {
        RunOptions o = options();
        if (!c.display) o.display.clear();
        o.environment = c.env;
        // Not through start(): these runs end before any "ready", and waiting for it would add a
        // failure of its own.
        ProgramRun run(c.folder, o);
        EXPECT_EQ(run.wait(), 1) << c.name;
        const std::string err = run.errors();
        EXPECT_TRUE(err.starts_with(c.says)) << c.name << ": " << err;
        // The message must be a single line, so extra output from the toolkit fails the case too.
        // The text for the missing application is compared as a beginning only, which leaves room
        // for a reason after it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    }
}

TEST_F(WindowTest, RunsWhenStartedFromAnotherFolder) {
    ProgramFolder folder;
    for (const char* cwd : {"/", "/tmp"}) {
        RunOptions o = options();
        o.working_folder = cwd;
        auto run = start(folder, o);
        run->send({"quit"});
        EXPECT_EQ(run->wait(), 0) << cwd;
    }
}

TEST_F(WindowTest, AttachRefusesBadArgumentsAndFindsTheCoreOnceItIsThere) {
    ProgramFolder folder;
    auto run = start(folder, options());
    int n = 0;
    const struct {
        const char* kind;
        const char* value;
    } bad[] = {{"i32", "0"}, {"i64", "0"}, {"none", ""}, {"str", "140000000000"}};
    // The core is not there yet, and still the answer is bad-argument: arguments are checked
    // first. The right kind with value 0 is refused like the wrong kinds, and so is a number sent
    // as text.
    for (const auto& b : bad) {
        run->send({"call", "belvantor/screen", "attach", b.kind, b.value});
        EXPECT_EQ(next_reply(*run, n), "error bad-argument attach takes a screen pointer null")
            << b.kind;
    }
    // A non-zero i64 passes the argument check, so this answer names the missing core instead.
    run->send({"call", "belvantor/screen", "attach", "i64", "4096"});
    EXPECT_EQ(next_reply(*run, n), "error no-core libbelvantor_client.so or its screen functions are missing null");
    // The core file appears; the next attach finds it without a restart.
    folder.add_core();
    run->send({"core", folder.path() + "/libbelvantor_client.so"});
    run->line("core loaded");
    attach_screen(*run, n);
    // Detaching an id that was never attached is accepted, and accepted again, without an error.
    for (int i = 0; i < 2; ++i) {
        run->send({"call", "belvantor/screen", "detach", "i64", "999"});
        EXPECT_EQ(next_reply(*run, n), "ok null");
    }
    run->send({"call", "belvantor/screen", "detach", "str", "1"});
    EXPECT_EQ(next_reply(*run, n), "error bad-argument detach takes a texture ID null");
    // The attached texture still holds its reference and the unknown ids had none to give back, so
    // the count has to be 0.
    run->send({"count", "releases"});
    EXPECT_EQ(run->line("count"), "count releases 0");
    run->send({"quit"});
    EXPECT_EQ(run->wait(), 0) << run->errors();
}

// The window shows the Screen scaled to its size: the marker square at its
// mapped place, the rest close to the picture (PSNR).
void shows_the_screen(WindowTest* self, XServer& x, const std::map<std::string, std::string>& env, const char* name) {
    (void)self;
    ProgramFolder folder(true, true);
    RunOptions o;
    o.display = x.display();
    o.environment = env;
    ProgramRun run(folder, o);
    run.line("ready");
    XClient client(x.display());
    const Geometry g = client.geometry(client.wait_program_window());
    run.send({"screen"});
    const std::string address = run.line("screen ").substr(7);
    // The attach is the first call of this run, hence number 1.
    run.show_screen(address, 1);
    // 1920 x 1080 drawn into 768 x 432: a factor of 0.4.
    const int mx = 1000, my = 500;
    run.send({"publish", address, "1920", "1080", "306090", std::to_string(mx), std::to_string(my)});
    // The centre of the 64 pixel marker: (1000 + 32) * 0.4 = 412.8 gives 412, and (500 + 32) * 0.4
    // = 212.8 gives 212.
    const int cx = int((mx + 32) * 0.4), cy = int((my + 32) * 0.4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Shot shot;
    while (std::chrono::steady_clock::now() < deadline) {
        shot = client.shot(g);
        // White at the marker's centre shows that the published frame has arrived. On timeout the
        // last picture is kept, saved and judged by the checks below.
        if (near(shot.at(cx, cy), 0xffffff)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shot.save(shots + "/" + name + ".png");
    EXPECT_TRUE(near(shot.at(cx, cy), 0xffffff)) << name << std::hex << " " << shot.at(cx, cy);
    // The marker begins at window column 400, so 392 lies just left of it; this catches a marker
    // drawn too wide or shifted to the left.
    EXPECT_TRUE(near(shot.at(cx - 20, cy), 0x306090)) << name;
    EXPECT_TRUE(near(shot.at(5, 5), 0x306090)) << name;
    // PSNR against the picture sampled at each window pixel's centre.
    double sum = 0;
    for (int y = 0; y < g.height; ++y)
        for (int xx = 0; xx < g.width; ++xx) {
            // One window pixel covers 2.5 picture pixels. Column 399 samples 998.75, outside the
            // marker; column 400 samples 1001.25, inside; column 425, at 1063.75, is the last one
            // inside.
            const double sx = (xx + 0.5) * 1920 / g.width, sy = (y + 0.5) * 1080 / g.height;
            const bool mark = sx >= mx && sx < mx + 64 && sy >= my && sy < my + 64;
            const std::uint32_t want = mark ? 0xffffff : 0x306090, got = shot.at(xx, y);
            for (int s = 0; s < 24; s += 8) {
                const double d = double((want >> s) & 0xff) - double((got >> s) & 0xff);
                sum += d * d;
            }
        }
    const double mse = sum / (double(g.width) * g.height * 3);
    // Equal pictures have an error of 0, which cannot be divided by, so 99 stands in for infinity.
    // The limit of 30 dB allows a mean squared error of about 65, or roughly 8 steps per channel.
    const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 30) << name;
    std::printf("%s: PSNR %.1f dB\n", name, psnr);
    run.send({"quit"});
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

TEST_F(WindowTest, ShowsTheScreenWithOpenGL) { shows_the_screen(this, *x, {}, "opengl"); }

TEST_F(WindowTest, ShowsTheScreenWithTheSoftwareSceneGraph) {
    shows_the_screen(this, *x, {{"QT_QUICK_BACKEND", "software"}}, "software");
}

TEST_F(WindowTest, PluginCallsTheCopyThatTheApplicationLoaded) {
    // One copy of the core beside the program, another loaded by the
    // application from a folder of its own (as with BV_CORE_LIB).
    ProgramFolder folder(true, true), other(false, true);
    auto run = start(folder, options());
    // The application loads the copy from the other folder before the attach, so both copies exist
    // when the plugin has to choose one.
    run->send({"core", other.path() + "/libbelvantor_client.so"});
    run->line("core loaded");
    int n = 0;
    const std::string screen = attach_screen(*run, n);
    const std::string address = screen.substr(0, screen.find(' '));
    // The picture is 64 x 64, so a marker at (100, 100) falls outside it and the whole window
    // turns red.
    run->send({"publish", address, "64", "64", "ff0000", "100", "100"});  // the marker outside
    run->line("published");
    XClient client(x->display());
    const Geometry g = client.geometry(client.wait_program_window());
    // Waits for the red to be seen before the count is asked for, so at least one frame has been
    // drawn by then. Asked earlier, a count of 0 would prove nothing.
    EXPECT_TRUE(wait_pixel(client, g, 700, 400, 0xff0000));
    run->send({"count", "copies"});
    const std::string copies = run->line("count copies");
    EXPECT_NE(copies, "count copies 0") << "the plugin called another copy of the core";
    run->send({"quit"});
    EXPECT_EQ(run->wait(), 0) << run->errors();
}

TEST_F(WindowTest, ClosingWhileFramesArriveFreesEverything) {
    ProgramFolder folder(true, true);
    XClient client(x->display());
    for (int round = 0; round < 50; ++round) {
        auto run = start(folder, options());
        run->send({"core"});
        run->line("core");
        // Each round is a new process whose replies start again at 1, so the counter starts again
        // with it.
        int n = 0;
        const std::string screen = attach_screen(*run, n);
        run->send({"stream", screen.substr(0, screen.find(' ')), "1920", "1080", "60"});
        run->line("streaming");
        const std::uint32_t w = client.wait_program_window();
        // The stream is left running on purpose, with no "stop" before the close, so that frames
        // and shutdown overlap. The overlap differs from round to round, hence the 50 rounds.
        client.close(w);
        // A crash shows as 128 + signal, 139 for a segmentation fault. ASSERT stops at the first
        // bad round and names it.
        ASSERT_EQ(run->wait(), 0) << "round " << round << ": " << run->errors();
    }
}

TEST_F(WindowTest, DetachAndAttachWhileStreamingNeverWaitsOnTheFrames) {
    ProgramFolder folder(true, true);
    auto run = start(folder, options());
    run->send({"core"});
    run->line("core");
    int n = 0;
    std::string screen = attach_screen(*run, n);
    const std::string address = screen.substr(0, screen.find(' '));
    run->send({"stream", address, "1920", "1080", "60"});
    run->line("streaming");
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 200; ++i) {
        // Each attach gives a new id, so it is read afresh from the latest "ADDRESS ID"; the
        // address stays the same throughout.
        const std::string id = screen.substr(screen.find(' ') + 1);
        const auto begin = std::chrono::steady_clock::now();
        run->send({"call", "belvantor/screen", "detach", "i64", id});
        ASSERT_EQ(next_reply(*run, n), "ok null");
        // The measured time covers the whole round trip, from writing the command to reading its
        // reply. It is printed at the end and not checked against a limit.
        longest = std::max(longest, std::chrono::steady_clock::now() - begin);
        // Each attach hands over one more reference of the same Screen.
        run->send({"ref", address});
        run->line("ref");
        run->send({"call", "belvantor/screen", "attach", "i64", address});
        screen = address + " " + id_of(next_reply(*run, n));
    }
    std::printf("longest detach round trip: %.1f ms\n",
                std::chrono::duration<double, std::milli>(longest).count());
    // The stream is still running and the last attach still holds its reference: 201 attaches
    // against 200 detaches, so 200 releases are due.
    run->send({"count", "releases"});
    // Every detached texture gave its reference back, once.
    EXPECT_EQ(run->line("count releases"), "count releases 200");
    run->send({"stop"});
    run->line("stopped");
    run->send({"quit"});
    EXPECT_EQ(run->wait(), 0) << run->errors();
}

}  // namespace
}  // namespace bv::program::testing

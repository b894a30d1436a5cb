// The screen channel and its texture path in one process, over real Screen
// frame buffers, with the core's three screen functions bound directly.

#include <bv/media/screen.hpp>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <functional>
#include <thread>

#include "app_channel.hpp"
#include "screen_texture.hpp"

namespace bv::program {
namespace {

using media::Screen;
using media::ScreenRef;

// The core's exports over media::Screen, with counters, and a hook that
// runs between the plugin's two copy tries.
struct FakeCore {
    static inline std::atomic<int> copies{0}, releases{0}, notifies{0};
    static inline std::function<void()> between_tries;
    static std::size_t copy(void* s, std::uint8_t* d, std::size_t cap, std::uint32_t* w, std::uint32_t* h) {
        if (copies++ % 2 == 0 && between_tries) {
            auto hook = std::move(between_tries);
            between_tries = nullptr;
            auto c = static_cast<Screen*>(s)->copy_to(d, d ? cap : 0);
            hook();
            *w = c.width, *h = c.height;
            return c.length;
        }
        auto c = static_cast<Screen*>(s)->copy_to(d, d ? cap : 0);
        *w = c.width, *h = c.height;
        return c.length;
    }
    static void notify(void* s, void (*cb)(void*), void* user) {
        ++notifies;
        static_cast<Screen*>(s)->set_callback(cb, user);
    }
    static void release(void* s) {
        ++releases;
        ScreenRef(static_cast<Screen*>(s), false);
    }
    static ScreenFunctions functions() { return {&copy, &notify, &release}; }
};

class ScreenTextureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
    void SetUp() override {
        FakeCore::copies = FakeCore::releases = FakeCore::notifies = 0;
        FakeCore::between_tries = nullptr;
    }

    Reply call(const std::string& method, const Value& arg, const std::string& channel = "belvantor/screen") {
        std::vector<Reply> replies;
        MethodChannel(messenger, channel).invoke(method, arg, [&](const Reply& r) { replies.push_back(r); });
        EXPECT_EQ(replies.size(), 1u) << method;  // each call answered once
        return replies.empty() ? Reply(NotImplemented{}) : replies[0];
    }
    static Value address(const ScreenRef& s) {
        return Value(std::int64_t(reinterpret_cast<std::uintptr_t>(ScreenRef(s).detach())));
    }
    static std::int64_t id_of(const Reply& r) {
        const Value* v = std::get_if<Value>(&r);
        return v && v->get<std::int64_t>() ? *v->get<std::int64_t>() : -1;
    }
    static void publish(Screen& s, std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
        std::vector<std::uint8_t> px(std::size_t(w) * h * 4, fill);
        s.publish(w, h, px);
    }

    BinaryMessenger messenger;
    TextureRegistrar textures;
    bool core_present = true;
    int binds = 0;
    std::optional<ScreenTexture> plugin{std::in_place, textures, messenger, [this]() -> std::optional<ScreenFunctions> {
                                            ++binds;
                                            if (!core_present) return std::nullopt;
                                            return FakeCore::functions();
                                        }};
};

TEST_F(ScreenTextureTest, AttachRefusesWhatIsNoScreenPointer) {
    const Value bad[] = {Value(std::int32_t(0)), Value(std::int64_t(0)), Value(), Value("0x1234"), Value(1.5)};
    for (const Value& v : bad)
        EXPECT_EQ(call("attach", v), Reply(ReplyError{"bad-argument", "attach takes a screen pointer", {}}))
            << describe(v);
    EXPECT_EQ(call("detach", Value("1")), Reply(ReplyError{"bad-argument", "detach takes a texture ID", {}}));
    EXPECT_EQ(call("Attach", Value(std::int64_t(1))), Reply(NotImplemented{}));
    EXPECT_EQ(binds, 0);
    EXPECT_EQ(plugin->size(), 0u);
}

TEST_F(ScreenTextureTest, NoCoreThenCoreWithoutRestart) {
    core_present = false;
    ScreenRef s = Screen::create();
    const Value a = address(s);
    EXPECT_EQ(call("attach", a),
              Reply(ReplyError{"no-core", "libbelvantor_client.so or its screen functions are missing", {}}));
    EXPECT_EQ(plugin->size(), 0u);
    core_present = true;
    // The reference of the refused attach is still the caller's: send it again.
    const std::int64_t id = id_of(call("attach", a));
    EXPECT_GT(id, 0);
    EXPECT_EQ(binds, 2);
    EXPECT_EQ(plugin->size(), 1u);
}

TEST_F(ScreenTextureTest, BothIntegerWidthsAreAccepted) {
    ScreenRef s = Screen::create();
    const auto p = reinterpret_cast<std::uintptr_t>(ScreenRef(s).detach());
    EXPECT_GT(id_of(call("attach", Value(std::int64_t(p)))), 0);
    // A 32-bit value is sign-extended; only the plugin's reading is shown
    // here, as no heap address fits in 32 bits.
    EXPECT_EQ(as_int64(Value(std::int32_t(-2))), std::int64_t(-2));
}

TEST_F(ScreenTextureTest, DetachOfUnknownIdChangesNothing) {
    ScreenRef s = Screen::create();
    const std::int64_t id = id_of(call("attach", address(s)));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call("detach", Value(std::int64_t(id + 100))), Reply(Value()));
        EXPECT_EQ(call("detach", Value(std::int32_t(id + 100))), Reply(Value()));
    }
    EXPECT_EQ(plugin->size(), 1u);
    EXPECT_EQ(FakeCore::releases, 0);
}

TEST_F(ScreenTextureTest, FirstBigCopyGrowsTheBufferAndSucceedsOnTheSecondTry) {
    ScreenRef s = Screen::create();
    const std::int64_t id = id_of(call("attach", address(s)));
    publish(*s, 1920, 1080, 7);
    auto use = textures.acquire(id);
    ASSERT_TRUE(use);
    FakeCore::copies = 0;
    const PixelBuffer* pb = use->texture().copy(0, 0);
    ASSERT_TRUE(pb);
    EXPECT_EQ(FakeCore::copies, 2);
    EXPECT_EQ(pb->width, 1920u);
    EXPECT_EQ(pb->height, 1080u);
    EXPECT_EQ(pb->buffer[8294399], 7);
    pb->release(pb->release_context);
    // The same size again: one call, the buffer reused.
    const std::uint8_t* first = pb->buffer;
    pb = use->texture().copy(0, 0);
    ASSERT_TRUE(pb);
    EXPECT_EQ(FakeCore::copies, 3);
    EXPECT_EQ(pb->buffer, first);
    pb->release(pb->release_context);
}

TEST_F(ScreenTextureTest, SizeChangeBetweenTheTriesShowsNothingThenTheNextFrame) {
    ScreenRef s = Screen::create();
    const std::int64_t id = id_of(call("attach", address(s)));
    publish(*s, 640, 360, 1);
    auto use = textures.acquire(id);
    // A test thread publishes a bigger picture after the first try.
    FakeCore::between_tries = [&] { std::thread([&] { publish(*s, 1280, 720, 2); }).join(); };
    EXPECT_EQ(use->texture().copy(0, 0), nullptr);
    const PixelBuffer* pb = use->texture().copy(0, 0);
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->width, 1280u);
    EXPECT_EQ(pb->buffer[0], 2);
    pb->release(pb->release_context);
}

TEST_F(ScreenTextureTest, EmptyScreenGivesNoPicture) {
    ScreenRef s = Screen::create();
    auto use = textures.acquire(id_of(call("attach", address(s))));
    EXPECT_EQ(use->texture().copy(0, 0), nullptr);
}

TEST_F(ScreenTextureTest, AfterDetachNoFrameCallbackAndOneRelease) {
    ScreenRef s = Screen::create();
    const std::int64_t id = id_of(call("attach", address(s)));
    int marked = 0;
    QObject::connect(&textures, &TextureRegistrar::frame_available, [&](qint64 m) { marked += m == id; });
    publish(*s, 16, 16, 3);
    QCoreApplication::processEvents();
    EXPECT_EQ(marked, 2);  // the first frame marked at attach, then the published one
    // A copy holds the texture: the release waits for its end.
    auto use = textures.acquire(id);
    EXPECT_EQ(call("detach", Value(id)), Reply(Value()));
    EXPECT_EQ(FakeCore::releases, 0);
    use.reset();
    EXPECT_EQ(FakeCore::releases, 1);
    publish(*s, 16, 16, 4);
    QCoreApplication::processEvents();
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(call("detach", Value(id)), Reply(Value()));
    plugin.reset();
    EXPECT_EQ(FakeCore::releases, 1);
    EXPECT_EQ(s->use_count(), 1);
}

TEST_F(ScreenTextureTest, TeardownGivesEveryReferenceBackOnce) {
    std::vector<ScreenRef> screens;
    for (int i = 0; i < 3; ++i) {
        screens.push_back(Screen::create());
        call("attach", address(screens.back()));
    }
    call("detach", Value(std::int64_t(2)));
    plugin.reset();
    EXPECT_EQ(FakeCore::releases, 3);
    for (auto& s : screens) EXPECT_EQ(s->use_count(), 1);
    // The channel went with the plugin.
    const Value a = address(screens[0]);
    EXPECT_EQ(call("attach", a), Reply(NotImplemented{}));
    ScreenRef(reinterpret_cast<Screen*>(std::uintptr_t(*a.get<std::int64_t>())), false);
}

TEST(AppChannel, AnswersTheVersionToItsExactNameOnly) {
    BinaryMessenger messenger;
    auto channel = make_app_channel(messenger);
    const struct {
        const char* method;
        Reply answer;
    } cases[] = {{"version", Reply(Value("0.2.229+2229"))},
                 {"Version", Reply(NotImplemented{})},
                 {"version ", Reply(NotImplemented{})},
                 {"", Reply(NotImplemented{})}};
    for (const auto& c : cases) {
        std::vector<Reply> replies;
        MethodChannel(messenger, "belvantor/app").invoke(c.method, Value(1), [&](const Reply& r) {
            replies.push_back(r);
        });
        ASSERT_EQ(replies.size(), 1u) << c.method;
        EXPECT_EQ(replies[0], c.answer) << c.method;
    }
}

TEST(Messenger, EveryMessageIsAnsweredOnce) {
    BinaryMessenger messenger;
    std::vector<Reply> replies;
    auto keep = [&](const Reply& r) { replies.push_back(r); };
    MethodChannel none(messenger, "nobody");
    none.invoke("x", Value(), keep);  // no handler
    MethodChannel quiet(messenger, "quiet");
    quiet.set_handler([](const MethodCall&, MethodResult) {});  // drops its result
    quiet.invoke("x", Value(), keep);
    MethodChannel twice(messenger, "twice");
    twice.set_handler([](const MethodCall&, MethodResult r) {
        r.success(Value(1));
        r.success(Value(2));
    });
    twice.invoke("x", Value(), keep);
    int got = 0;
    messenger.send("twice", Bytes{0xff}, [&](const Bytes& b) {
        ++got;
        EXPECT_EQ(decode_reply(b).value().index(), 1u);  // the undecodable call gets an error
    });
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], Reply(NotImplemented{}));
    EXPECT_EQ(replies[1], Reply(NotImplemented{}));
    EXPECT_EQ(replies[2], Reply(Value(1)));
    EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace bv::program

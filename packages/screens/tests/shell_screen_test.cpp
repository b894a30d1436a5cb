// The shell as a person sees it: the application's root in a real window
// over a real state, hosting driven by a scripted core (the events in the
// order a test needs) or by none, the test registration server on loopback
// for signing in; clicks, keys and typing through xdotool, colours read
// from the X screen, answers read from the core's record.

#include "pages_harness.hpp"

#include "scripted_core.hpp"
#include "support/screen_test.hpp"

#include <bv/screens/theme.hpp>

#include <QPointer>
#include <QScreen>
#include <QGlyphRun>
#include <QTextLayout>

#include <mutex>

namespace bv::screens::testing {
namespace {

ProcessSetup setup;

using app::core::testing::Scripted;

// What hosting runs over: no core, one without the host's functions, or
// the scripted one.
enum class CoreKind { none, old, scripted };

std::shared_ptr<app::core::Core> old_core() {
    app::core::CoreFunctions f{&Scripted::version,        &Scripted::session_start,  &Scripted::poll,
                               &Scripted::session_end,    &Scripted::session_free,   &Scripted::session_screen,
                               &Scripted::screen_release, &Scripted::string_free,    nullptr};
    return std::make_shared<app::core::Core>(nullptr, f);
}

bool queue_empty() {
    std::lock_guard lock(Scripted::mutex);
    for (const auto& [id, q] : Scripted::queues)
        if (!q.empty()) return false;
    return true;
}

std::vector<std::pair<std::uint32_t, bool>> answers() {
    std::lock_guard lock(Scripted::mutex);
    return Scripted::answers;
}

class ShellScreen : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        Scripted::reset();
    }

    // The state over `kind`, its settings from `app_json`.
    void open(CoreKind kind, const std::string& app_json = R"({"check_updates": false})",
              const TestServer* org = nullptr) {
        std::ofstream(folder / "app.json") << (org ? org_json(*org) : app_json);
        app::AppSetup s = app_setup(nullptr);
        if (kind == CoreKind::scripted) s.core = [] { return Scripted::core(); };
        if (kind == CoreKind::old) s.core = [] { return old_core(); };
        load_state(std::move(s));
    }
    // Hosting as the state starts it; over the scripted core, until the
    // start has answered.
    void host(bool allow = true) {
        state->start_host(allow);
        if (state->incoming().unavailable()) return;
        ASSERT_TRUE(wait_until([&] { return state->incoming().host_id() != 0 || state->incoming().unavailable(); }));
    }
    // Host events, as the core gives them at its next polls.
    void events(const std::vector<std::string>& lines) {
        for (const auto& e : lines) Scripted::queue(state->incoming().host_id(), e);
        ASSERT_TRUE(wait_until(queue_empty));
        settle_for(150);
    }
    static std::string prompt(int id, const char* name) {
        return R"({"event":"prompt","id":)" + std::to_string(id) + R"(,"name":")" + name +
               R"(","address":"127.0.0.1:50001","fingerprint":")" + std::string(64, 'a') +
               R"(","known":false})";
    }

    // The whole application, as the program shows it: its root alone in a
    // plain window.
    void show_app(int w = 800, int h = 600) {
        show_window(QStringLiteral("import QtQuick\nimport Belvantor.App\n"
                                   "Window { width: %1; height: %2; visible: true; color: Theme.surface\n"
                                   "  BelvantorApp { anchors.fill: parent }\n}\n")
                        .arg(w)
                        .arg(h));
    }

    // The prompt dialogs shown, in the order they opened.
    std::vector<QObject*> dialogs() {
        std::vector<QObject*> out;
        for (QObject* d : window->findChildren<QObject*>(QStringLiteral("promptDialog")))
            if (d->property("opened").toBool()) out.push_back(d);
        return out;
    }
    bool dialogs_are(std::vector<int> ids) {
        return wait_until([&] {
            const auto shown = dialogs();
            if (shown.size() != ids.size()) return false;
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (shown[i]->property("promptId").toInt() != ids[i]) return false;
            return true;
        }, std::chrono::seconds(10));
    }
    // The X screen's pixels over the window once it has drawn its next
    // frame, kept as a picture under a name of its scene graph's.
    QImage picture(const std::string& name) {
        bool drawn = false;
        auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
        window->update();
        EXPECT_TRUE(wait_until([&] { return drawn; }));
        QObject::disconnect(connection);
        const QPoint at = window->mapToGlobal(QPoint(0, 0));
        const QImage img = window->screen()
                               ->grabWindow(0, at.x(), at.y(), window->width(), window->height())
                               .toImage()
                               .convertToFormat(QImage::Format_RGB32);
        const char* backend = std::getenv("QT_QUICK_BACKEND");
        const char* shots = std::getenv("BV_SHOTS");
        img.save(QString::fromStdString((fs::path(shots ? shots : "/tmp") /
                                         (name + (backend ? std::string("-") + backend : std::string()) + ".png"))
                                            .string()));
        return img;
    }
    // A click at `i`, the pointer brought from elsewhere (xdotool's wait for
    // its move would not end if it stood there already).
    void tap(QQuickItem* i) {
        xdo("mousemove --sync 1500 900");
        click(i);
    }
    QQuickItem* button_of(QObject* dialog, const char* name) { return dialog->findChild<QQuickItem*>(QString::fromLatin1(name)); }

    // The text of the tooltip shown, "" when none is (the one that items'
    // ToolTip properties share is the engine's).
    QString tooltip_shown() {
        for (QObject* tip : engine->findChildren<QObject*>())
            if (tip->inherits("QQuickToolTip") && tip->property("opened").toBool()) return tip->property("text").toString();
        return {};
    }
};

bool near(QColor a, QColor b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST_F(ShellScreen, TheStatusLineShowsHostingInItsColourTextAndTooltip) {
    const std::string ready = R"({"event":"ready","partner_id":"123456789","password":"pw","server":"org.test:443","addresses":[]})";
    struct Row {
        const char* what;
        CoreKind core;
        bool refuse;
        bool allow;
        std::vector<std::string> events;
        // Applied by the state itself: no host polls while hosting is unavailable.
        const char* line;
        std::uint32_t colour;
        const char* key;
        const char* tooltip;
    };
    const char* up = R"({"event":"link","state":"up","rtt_ms":7})";
    const Row rows[] = {
        {"no core, the line up", CoreKind::none, false, true, {}, up, 0xFF8B949E, "status.controlOnly", "7 ms"},
        {"a core without hosting", CoreKind::old, false, true, {}, up, 0xFF8B949E, "status.controlOnly", "7 ms"},
        {"a start that failed", CoreKind::scripted, true, true, {}, up, 0xFF8B949E, "status.controlOnly", "7 ms"},
        {"up, others may connect", CoreKind::scripted, false, true,
         {ready, R"({"event":"link","state":"up","rtt_ms":12})"}, nullptr, 0xFF22B8CF, "status.incomingAllowed",
         "org.test:443 \u00B7 12 ms"},
        {"up, nobody may connect", CoreKind::scripted, false, false,
         {ready, R"({"event":"link","state":"up","rtt_ms":12})"}, nullptr, 0xFF2EA043, "status.ready",
         "org.test:443 \u00B7 12 ms"},
        {"an old error while up", CoreKind::scripted, false, false,
         {ready, R"({"event":"error","text":"line lost"})", R"({"event":"link","state":"up"})"}, nullptr,
         0xFF2EA043, "status.ready", "org.test:443"},
        {"weak", CoreKind::scripted, false, true, {ready, R"({"event":"link","state":"weak","rtt_ms":250})"},
         nullptr, 0xFFF08C00, "status.weak", "org.test:443 \u00B7 250 ms"},
        {"starting", CoreKind::scripted, false, true, {}, nullptr, 0xFF8B949E, "status.connecting", ""},
        {"weak while starting", CoreKind::scripted, false, true, {R"({"event":"link","state":"weak"})"}, nullptr,
         0xFFF08C00, "status.weak", ""},
        {"down while starting", CoreKind::scripted, false, true, {R"({"event":"link","state":"down"})"}, nullptr,
         0xFF8B949E, "status.disconnected", ""},
        {"down with an error", CoreKind::scripted, false, true,
         {ready, R"({"event":"link","state":"down","rtt_ms":40})", R"({"event":"error","text":"line lost"})"},
         nullptr, 0xFF8B949E, "status.disconnected", "org.test:443 \u00B7 40 ms \u00B7 line lost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scripted::reset();
        Scripted::refuse = row.refuse;
        open(row.core);
        show_app();
        host(row.allow);
        events(row.events);
        if (row.line) state->incoming().handle(app::Json::parse(row.line));
        EXPECT_EQ(state->incoming().unavailable().has_value(), row.core != CoreKind::scripted || row.refuse);

        QQuickItem* dot = item("statusDot");
        ASSERT_TRUE(dot);
        EXPECT_TRUE(wait_until([&] { return text_of("statusText") == tr_key(row.key); }, std::chrono::seconds(5)))
            << text_of("statusText").toStdString();
        settle_for(100);
        const QImage img = picture(std::string("shell_status_") + std::to_string(&row - rows));
        const QPointF centre = dot->mapToScene({dot->width() / 2, dot->height() / 2});
        const QColor want = QColor::fromRgba(row.colour);
        const QColor seen = img.pixelColor(centre.toPoint());
        EXPECT_TRUE(near(seen, want)) << seen.name().toStdString() << " for " << want.name().toStdString();
        // The whole dot, not a pixel of something else: most of its 9 x 9.
        EXPECT_GT(pixels_near(img, dot, want, 12), 40);

        // The tooltip, on a real hover of the line.
        xdo("mousemove --sync 1500 900");
        settle_for(100);
        QQuickItem* text = item("statusText");
        const QPointF over = text->mapToGlobal({20, text->height() / 2});
        xdo("mousemove --sync " + std::to_string(int(over.x())) + " " + std::to_string(int(over.y())));
        const QString tip = QString::fromUtf8(row.tooltip);
        if (tip.isEmpty()) {
            settle_for(300);
            EXPECT_EQ(tooltip_shown(), "");
        } else {
            EXPECT_TRUE(wait_until([&] { return tooltip_shown() == tip; }, std::chrono::seconds(5)))
                << tooltip_shown().toStdString();
        }
        engine.reset();
        window = nullptr;
        state.reset();
        settle_for(100);
    }
}

class ShellPrompts : public ShellScreen {
protected:
    void SetUp() override {
        ShellScreen::SetUp();
        open(CoreKind::scripted);
        show_app();
        host();
    }
};

TEST_F(ShellPrompts, AWithdrawnPromptClosesItsDialogAndALaterTapAnswersNothing) {
    events({prompt(1, "Laptop")});
    ASSERT_TRUE(dialogs_are({1}));
    QObject* dialog = dialogs()[0];
    EXPECT_EQ(dialog->property("title").toString(), tr_key("prompt.title", {{"name", "Laptop"}}));
    QQuickItem* accept = button_of(dialog, "promptAccept");
    ASSERT_TRUE(accept);
    const QPointF at = accept->mapToScene({accept->width() / 2, accept->height() / 2});
    settle_for(300);
    const QImage one = picture("shell_prompt_one");
    // In the theme's roles (light here), not the style's own.
    const Theme::Colours& light = Theme::of(false);
    const QPoint inside(int(dialog->property("x").toReal()) + 8, int(dialog->property("y").toReal()) + 8);
    EXPECT_TRUE(near(one.pixelColor(inside), light.surfaceContainerHigh)) << one.pixelColor(inside).name().toStdString();
    EXPECT_GT(pixels_near(one, accept, light.primary, 12), 300);

    // The core gives up after its 30 s.
    events({R"({"event":"prompt_gone","id":1})"});
    EXPECT_TRUE(dialogs_are({}));
    settle_for(300);
    const QImage gone = picture("shell_prompt_gone");
    // Where the accept button was, the page shows again, undimmed.
    EXPECT_TRUE(near(gone.pixelColor(at.toPoint()), gone.pixelColor(4, gone.height() / 2), 12));
    xdo("mousemove 1500 900 mousemove --sync " + std::to_string(int(at.x())) + " " + std::to_string(int(at.y())) + " click 1");
    settle_for(300);
    EXPECT_TRUE(answers().empty());
}

TEST_F(ShellPrompts, ASecondPromptOpensOverTheFirstWhichThenAnswersNothing) {
    events({prompt(1, "Laptop")});
    ASSERT_TRUE(dialogs_are({1}));
    events({prompt(2, "Tablet")});
    ASSERT_TRUE(dialogs_are({1, 2}));
    settle_for(300);
    picture("shell_prompt_two");

    // The top one is the newer prompt's: the click at the accept button,
    // where both dialogs have it, answers prompt 2.
    tap(button_of(dialogs()[1], "promptAccept"));
    EXPECT_TRUE(wait_until([] { return !answers().empty(); }));
    picture("shell_prompt_two_accepted");
    EXPECT_EQ(answers(), (std::vector<std::pair<std::uint32_t, bool>>{{2, true}}));
    ASSERT_TRUE(dialogs_are({1}));
    // Prompt 1 was replaced: accepting its dialog answers nothing.
    settle_for(300);
    tap(button_of(dialogs()[0], "promptAccept"));
    EXPECT_TRUE(dialogs_are({}));
    settle_for(300);
    EXPECT_EQ(answers(), (std::vector<std::pair<std::uint32_t, bool>>{{2, true}}));
}

TEST_F(ShellPrompts, AStaleDialogClosingLeavesOneDialogForTheNewerPrompt) {
    events({prompt(1, "Laptop")});
    ASSERT_TRUE(dialogs_are({1}));
    events({prompt(2, "Tablet")});
    ASSERT_TRUE(dialogs_are({1, 2}));
    // Prompt 1's dialog closes under prompt 2's modal one: no pointer
    // reaches it there, so it closes as it does when its accept lands in
    // the frame before the newer dialog shows.
    QMetaObject::invokeMethod(dialogs()[0], "close");
    ASSERT_TRUE(dialogs_are({2}));
    // A change of hosting opens no second dialog for prompt 2.
    events({R"({"event":"link","state":"up","rtt_ms":5})"});
    settle_for(400);
    EXPECT_TRUE(dialogs_are({2}));
    picture("shell_prompt_stale_closed");
    EXPECT_TRUE(answers().empty());
    // Escape declines it.
    key("Escape");
    EXPECT_TRUE(dialogs_are({}));
    EXPECT_TRUE(wait_until([] { return !answers().empty(); }));
    EXPECT_EQ(answers(), (std::vector<std::pair<std::uint32_t, bool>>{{2, false}}));
}

TEST_F(ShellPrompts, EachWayOfClosingAnswersAsItSays) {
    struct Way {
        const char* button;  // none: the Escape key
        bool accepted;
    };
    int id = 0;
    for (const Way& way : {Way{"promptAccept", true}, Way{"promptDecline", false}, Way{nullptr, false}}) {
        SCOPED_TRACE(way.button ? way.button : "Escape");
        ++id;
        events({prompt(id, "Laptop")});
        ASSERT_TRUE(dialogs_are({id}));
        settle_for(300);  // opened, its enter transition over
        if (way.button)
            tap(button_of(dialogs()[0], way.button));
        else
            key("Escape");
        EXPECT_TRUE(dialogs_are({}));
        ASSERT_TRUE(wait_until([&] { return answers().size() == std::size_t(id); }));
        EXPECT_EQ(answers().back(), (std::pair<std::uint32_t, bool>{std::uint32_t(id), way.accepted}));
    }
}

TEST_F(ShellScreen, SigningInOrOutBuildsThePageAfresh) {
    TestServer org({"--user", "ann:secret-pw"});
    open(CoreKind::none, {}, &org);
    show_app();
    struct Step {
        const char* what;
        std::function<bool()> change;
    };
    const Step steps[] = {
        {"signing in", [&] { return sign_in("ann", "secret-pw"); }},
        {"signing out (the server told, as the account page does)",
         [&] {
             bool done = false;
             state->sign_out(true, [&](auto) { done = true; });
             return wait_until([&] { return done; });
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        QPointer<QQuickItem> typed = item("partner");
        tap(typed);
        type("123 456 789");
        ASSERT_EQ(text_of("partner"), "123 456 789");
        ASSERT_TRUE(step.change());
        // The page made anew: the field typed into is gone, its successor empty.
        EXPECT_TRUE(wait_until([&] { return typed.isNull(); }, std::chrono::seconds(10)));
        EXPECT_EQ(text_of("partner"), "");
        EXPECT_EQ(state->property("section").toString(), "remote");
    }
}

// Where each digit of `text` is drawn, laid out in `direction`, in text order.
std::vector<qreal> digit_xs(const QString& text, const QFont& font, Qt::LayoutDirection direction) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setTextDirection(direction);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1000);
    layout.endLayout();
    std::vector<qreal> xs;
    for (int i = 0; i < text.size(); ++i)
        // The glyph's own place (a cursor on a direction's boundary may
        // stand on either side of it).
        if (text[i].isDigit()) {
            const auto runs = layout.glyphRuns(i, 1);
            if (runs.size() != 1 || runs[0].positions().size() != 1) return {};
            xs.push_back(runs[0].positions()[0].x());
        }
    return xs;
}

bool increasing(const std::vector<qreal>& xs) {
    return xs.size() == 9 && std::is_sorted(xs.begin(), xs.end(), std::less_equal<>());
}

TEST_F(ShellScreen, ArabicTurnsTheWholeShellAndTheIdKeepsItsDigitOrder) {
    open(CoreKind::scripted);
    show_app();
    host();
    events({R"({"event":"ready","partner_id":"123456789","password":"pw","server":"org.test:443","addresses":[]})"});
    QQuickItem* mark = item("barMark");
    ASSERT_TRUE(mark);
    const QRectF at_start = mark->mapRectToScene(QRectF(0, 0, mark->width(), mark->height()));
    EXPECT_LT(at_start.left(), 40);
    const QImage en = picture("shell_en");
    const QImage mark_en = en.copy(at_start.toAlignedRect());

    // Arabic from the top bar's language panel.
    click("barLanguage");
    ASSERT_TRUE(wait_until([&] { return object("languagePanel")->property("opened").toBool(); }));
    type("Arabic");
    key("Return");
    ASSERT_TRUE(wait_until([&] { return state->property("language").toString() == "ar"; }));
    xdo("mousemove --sync 1500 900");  // no tooltip over the picture
    settle_for(400);
    const QImage ar = picture("shell_ar");

    // The brand mark now stands at the right edge: its picture is there,
    // and the left edge holds none of it.
    const QRectF at_end = mark->mapRectToScene(QRectF(0, 0, mark->width(), mark->height()));
    EXPECT_GT(at_end.right(), window->width() - 40);
    // The mark's own pixels (those that are not the bar's surface) and how
    // many of them a place of the Arabic picture shows.
    const QColor bar = en.pixelColor(4, int(at_start.center().y()));
    auto alike = [&](QRect area) {
        int ink = 0, same = 0;
        for (int y = 0; y < mark_en.height(); ++y)
            for (int x = 0; x < mark_en.width(); ++x) {
                if (near(mark_en.pixelColor(x, y), bar, 16)) continue;
                ++ink;
                if (near(ar.pixelColor(area.x() + x, area.y() + y), mark_en.pixelColor(x, y), 16)) ++same;
            }
        EXPECT_GT(ink, 100);
        return ink ? same * 100 / ink : 0;
    };
    const QRect left = at_start.toAlignedRect();
    const QRect mirrored(window->width() - left.x() - left.width(), left.y(), left.width(), left.height());
    EXPECT_GT(alike(mirrored), 90);
    EXPECT_LT(alike(left), 20);
    // The status line's dot went to the right too.
    QQuickItem* dot = item("statusDot");
    EXPECT_GT(dot->mapToScene({0, 0}).x(), window->width() / 2.0);

    // The id reads left to right: isolated, its digits laid out in order
    // inside the right-to-left text, where without the isolates its groups
    // would turn around.
    QQuickItem* id = item("hostId");
    ASSERT_TRUE(id);
    const QString shown = id->property("text").toString();
    EXPECT_EQ(shown, QString::fromUtf8("\u2066123 456 789\u2069"));
    const QFont font = id->property("font").value<QFont>();
    EXPECT_TRUE(increasing(digit_xs(shown, font, Qt::RightToLeft)));
    EXPECT_FALSE(increasing(digit_xs(QStringLiteral("123 456 789"), font, Qt::RightToLeft)));
    // And in the field on screen: each digit's place from its own layout.
    std::vector<qreal> xs;
    for (int i = 0; i < shown.size(); ++i) {
        if (!shown[i].isDigit()) continue;
        QRectF r;
        QMetaObject::invokeMethod(id, "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, i));
        xs.push_back(r.x());
    }
    EXPECT_EQ(xs.size(), 9u);
    EXPECT_TRUE(increasing(xs));
    // Shown at the right half of its card, as the mirrored layout puts it.
    EXPECT_GT(id->mapToScene({0, 0}).x(), window->width() / 2.0);
}

TEST(ShellScreenElsewhere, OnTheSoftwareSceneGraph) {
    if (std::getenv("QT_QUICK_BACKEND")) GTEST_SKIP() << "already the software run";
    EXPECT_EQ(run_on_software_scene_graph("ShellScreen.*:ShellPrompts.*"), 0);
}

}  // namespace
}  // namespace bv::screens::testing

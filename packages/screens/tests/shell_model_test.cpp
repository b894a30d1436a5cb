// The shell's model over a hosting state fed by a scripted core: which
// prompt dialogs open, close and answer, and the status line's view.

#include <bv/app/core/incoming.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/shell.hpp>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "qt_wait.hpp"
#include "scripted_core.hpp"

namespace bv::screens {
namespace {

using app::core::testing::Scripted;
using app::testing::wait_until;

class ShellModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { app::testing::qt_app(); }
    void SetUp() override {
        Scripted::reset();
        incoming.start(app::core::HostConfig{.dir = "/tmp", .name = "Desk", .password = "secret12"});
        ASSERT_TRUE(wait_until([&] { return incoming.host_id() != 0; }));
    }
    void events(std::initializer_list<std::string> lines) {
        for (const auto& e : lines) Scripted::queue(1, e);
    }
    static std::string prompt(int id) {
        return R"({"event":"prompt","id":)" + std::to_string(id) + R"(,"name":"B","address":"127.0.0.1:5"})";
    }

    std::shared_ptr<app::core::Core> core = Scripted::core();
    app::core::Incoming incoming{nullptr, [this] { return core; }};
    ShellModel model{incoming};
    QSignalSpy opened{&model, &ShellModel::openPrompt};
    QSignalSpy closed{&model, &ShellModel::closePrompt};
};

TEST_F(ShellModelTest, AStaleDialogClosingLeavesOneDialogForTheNewerPrompt) {
    events({prompt(1)});
    ASSERT_TRUE(wait_until([&] { return opened.count() == 1; }));
    EXPECT_EQ(opened[0][0].toInt(), 1);
    EXPECT_EQ(opened[0][1].toMap()["name"].toString(), "B");
    events({prompt(2)});
    ASSERT_TRUE(wait_until([&] { return opened.count() == 2; }));

    // Accepting prompt 1's dialog answers nothing: 2 replaced it.
    model.dialogClosed(1, true);
    // A following change of hosting opens no second dialog for 2.
    events({R"({"event":"link","state":"up","rtt_ms":5})"});
    ASSERT_TRUE(wait_until([&] { return incoming.view().link_state == "up"; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(opened.count(), 2);
    EXPECT_TRUE(Scripted::answers.empty());

    model.dialogClosed(2, true);
    EXPECT_EQ(Scripted::answers, (std::vector<std::pair<std::uint32_t, bool>>{{2, true}}));
}

TEST_F(ShellModelTest, AWithdrawnPromptClosesItsDialogUnanswered) {
    events({prompt(3)});
    ASSERT_TRUE(wait_until([&] { return opened.count() == 1; }));
    events({R"({"event":"prompt_gone","id":3})"});
    ASSERT_TRUE(wait_until([&] { return closed.count() == 1; }));
    EXPECT_EQ(closed[0][0].toInt(), 3);
    model.dialogClosed(3, true);  // the dialog's own close after it was told
    EXPECT_TRUE(Scripted::answers.empty());

    // Withdrawn before its dialog came up: none comes.
    events({prompt(4), R"({"event":"prompt_gone","id":4})"});
    ASSERT_TRUE(wait_until([&] { return !incoming.view().prompt && closed.count() >= 1; }));
    QCoreApplication::processEvents();
    for (int i = 0; i < opened.count(); ++i) EXPECT_NE(opened[i][0].toInt(), 4);

    // Only the withdrawn prompt's dialog closes: one it had replaced stays
    // open, and answers nothing.
    events({prompt(5)});
    ASSERT_TRUE(wait_until([&] { return incoming.view().prompt && opened.count() >= 2; }));
    events({prompt(6), R"({"event":"prompt_gone","id":6})"});
    ASSERT_TRUE(wait_until([&] { return !incoming.view().prompt; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(closed.count(), 3);
    EXPECT_EQ(closed.last()[0].toInt(), 6);
    model.dialogClosed(5, true);
    EXPECT_TRUE(Scripted::answers.empty());
}

TEST_F(ShellModelTest, StatusAndBannerFollowHosting) {
    events({R"({"event":"ready","partner_id":"123456789","password":"pw","server":"s:1","addresses":[]})",
            R"({"event":"link","state":"up","rtt_ms":12})"});
    ASSERT_TRUE(wait_until([&] { return incoming.view().link_state == "up"; }));
    EXPECT_EQ(model.status_key(), "status.incomingAllowed");
    EXPECT_EQ(model.status_colour(), QColor::fromRgba(0xFF22B8CF));
    EXPECT_EQ(model.status_tooltip(), QString::fromUtf8("s:1 \u00B7 12 ms"));
    EXPECT_FALSE(model.banner_shown());
    events({R"({"event":"session","state":"open","name":"","address":"127.0.0.1:9","transport":"quic"})"});
    ASSERT_TRUE(wait_until([&] { return model.banner_shown(); }));
    EXPECT_EQ(model.banner_name(), "127.0.0.1:9");  // no name: the address
    EXPECT_EQ(model.banner_address(), "127.0.0.1:9");
}

}  // namespace
}  // namespace bv::screens

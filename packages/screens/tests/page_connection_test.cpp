// The connection settings page in a real window over the real state:
// organisation servers and the link service are test registration
// servers on loopback; typing and clicks go through xdotool.

#include "pages_harness.hpp"

#include "connection_settings_state.hpp"

namespace bv::screens::testing {
namespace {

// Changes the server that the application talks to through the settings page, and follows each
// change into the state, the stored settings, a running host and the servers' logs. A typed
// address without a pin leads to a dialog with the fingerprint, one with a valid pin switches at
// once, and the way back to the link service asks first. Most tests open the state on one test
// server, act on the page, then wait with on() until the state's api has the new address. The
// servers are locals of each test and have to run as long as the state uses them.
ProcessSetup setup;

const QString page_qml = QStringLiteral("ConnectionSettings { anchors.fill: parent }");

// The result has two layers: an empty outer value means the text is no pin, while an outer value
// holding nullopt means that no pin was given, which is allowed.
TEST(NormalPin, TrimsLowersAndDropsBlanksAndColons) {
    const std::string digits(64, 'a');
    QString spaced;
    // Builds 32 pairs with a blank after each fourth (i = 6, 14, ... 62) and a colon after the
    // others, so the text also ends in a blank that must be dropped.
    for (int i = 0; i < 64; i += 2) spaced += QStringLiteral("AA") + (i % 8 == 6 ? " " : ":");
    EXPECT_EQ(normal_pin(spaced).value(), digits);
    EXPECT_EQ(normal_pin("  ").value(), std::nullopt);
    EXPECT_FALSE(normal_pin(QString(63, 'a')).has_value());
    EXPECT_FALSE(normal_pin(QString(65, 'a')).has_value());
    // The length of 64 is right here, but g is no hexadecimal digit.
    EXPECT_FALSE(normal_pin(QString(63, 'a') + "g").has_value());
}

class ConnectionPageTest : public PageTest {
protected:
    // The page's way of typing a pin: capitals, colons between the pairs
    // and a blank now and then.
    static std::string shouted(const std::string& pin) {
        std::string out;
        for (std::size_t i = 0; i < pin.size(); i += 2) {
            // The separator goes before a pair, so there is none at either end. At i = 16, the
            // ninth pair, it is a blank; at i = 2 to 14 a colon.
            if (i) out += i % 16 == 0 ? " " : ":";
            out += char(std::toupper(pin[i]));
            // Two characters are read per round, so the pin must have an even length, as one of 64
            // digits has.
            out += char(std::toupper(pin[i + 1]));
        }
        return out;
    }
    // The state changes servers only after talking to the new one, so the address is polled
    // instead of read once after the click.
    bool on(const TestServer& server) {
        return wait_until([&] { return state->api().address() == server.address(); });
    }
};

TEST_F(ConnectionPageTest, APinlessServerIsShownWithItsFingerprintAndStoredWhenTrusted) {
    TestServer link({"--link-mode"});
    TestServer org({"--log-requests"});
    open_state(&link, R"({"check_updates": false})");
    show(page_qml);
    EXPECT_EQ(text_of("connCurrentTitle"), tr_key("conn.link"));
    fill("connAddress", org.address());
    click("connConnect");
    DialogRequest* d = dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title(), tr_key("conn.trustTitle"));
    const QString grouped = Common::grouped(QString::fromStdString(org.pin));
    // The dialog must show the whole fingerprint, since comparing it is what the user is asked to
    // do. It is grouped in eights: 64 digits make 8 groups.
    EXPECT_TRUE(d->text().contains(grouped)) << d->text().toStdString();
    EXPECT_EQ(grouped.split(' ').first().size(), 8);
    settle_for(300);
    shot("conn_trust");
    click("dialogOk");
    ASSERT_TRUE(on(org));
    EXPECT_EQ(state->api().pin(), org.pin);
    // The file is waited for on its own, as the state's new address does not tell whether the
    // settings are written yet.
    EXPECT_TRUE(wait_until([&] { return read_all(folder / "app.json").find(org.pin) != std::string::npos; }));
    EXPECT_TRUE(wait_until([&] { return text_of("connAddress").isEmpty(); }));
    EXPECT_EQ(text_of("connCurrentTitle"), tr_key("conn.org", {{"address", QString::fromStdString(org.address())}}));
    EXPECT_EQ(text_of("connCurrentPin"), tr_key("conn.pin", {{"pin", grouped}}));
    shot("conn_org");
}

TEST_F(ConnectionPageTest, ConfirmingAServerRestartsARunningHostOnce) {
    TestServer link({"--link-mode"});
    TestServer org;
    open_scripted_state(&link, R"({"check_updates": false})");
    state->start_host();
    // The host must be up, with an id, before the server changes; otherwise the second start could
    // not be told from a first one still under way.
    ASSERT_TRUE(wait_until([&] { return host_starts() == 1 && state->incoming().host_id() != 0; }));
    show(page_qml);
    fill("connAddress", org.address());
    click("connConnect");
    ASSERT_TRUE(dialog());
    settle_for(300);
    click("dialogOk");
    ASSERT_TRUE(on(org));
    ASSERT_TRUE(wait_until([&] { return host_starts() == 2; }));
    // wait_until returns as soon as the count reaches 2. A second, needless restart would come
    // after that, so some time passes before the count is taken again.
    settle_for(500);
    std::string last;
    EXPECT_EQ(host_starts(&last), 2);  // once, on the new server
    EXPECT_NE(last.find(org.address()), std::string::npos) << last;
    // The page uses the state, so the engine goes first and the state last. Doing it here ends the
    // state while both servers still run: as locals they are destroyed at the end of this body,
    // before the fixture's members.
    window = nullptr;
    engine.reset();
    state.reset();
}

TEST_F(ConnectionPageTest, DecliningTheFingerprintChangesNothing) {
    TestServer link({"--link-mode"});
    TestServer org;
    open_state(&link, R"({"check_updates": false})");
    show(page_qml);
    fill("connAddress", org.address());
    click("connConnect");
    ASSERT_TRUE(dialog());
    settle_for(300);
    click("dialogCancel");
    // The button being enabled again shows that the attempt has ended; only then does the
    // unchanged server mean anything.
    EXPECT_TRUE(wait_until([&] { return item("connConnect")->isEnabled(); }));
    EXPECT_TRUE(state->api().is_link());
}

TEST_F(ConnectionPageTest, ABadPinSendsNothingAndAShoutedOneIsTheSame) {
    TestServer link({"--link-mode"});
    TestServer org({"--log-requests"});
    open_state(&link, R"({"check_updates": false})");
    show(page_qml);
    fill("connAddress", org.address());
    // One digit is cut off, which leaves 63, so the page must refuse the pin before it contacts
    // the server.
    fill("connPin", org.pin.substr(1));
    click("connConnect");
    EXPECT_EQ(message(), tr_key("conn.badPin"));
    // What reached the server before this marker: nothing of the page's.
    std::optional<bool> marked;
    auto api = *app::ServerApi::make(org.address(), org.pin, std::nullopt);
    api->machines([&](auto r) { marked = r.has_value(); });
    ASSERT_TRUE(wait_until([&] { return marked.has_value(); }));
    const auto before = requests_until(org, "/api/machines");
    // The one request is the marker itself.
    EXPECT_EQ(before.size(), 1u);

    // The blanks around the address must go, and the pin in capitals with colons must end up as
    // the same pin that the server has.
    fill("connAddress", "  " + org.address() + " ");
    fill("connPin", shouted(org.pin));
    click("connConnect");
    ASSERT_TRUE(on(org));  // a typed pin asks nothing more
    EXPECT_EQ(state->api().pin(), org.pin);
    EXPECT_EQ(Common::instance().dialog(), nullptr);

    // An address that is none.
    clear_message();
    // Blanks alone count as no address. The old message was cleared first, so this check cannot be
    // met by the one about the pin.
    fill("connAddress", "   ");
    fill("connPin", "");
    click("connConnect");
    EXPECT_EQ(message(), tr_key("conn.enterAddress"));
}

// The old server has to be told while its address and the session are still at hand, so the logout
// must come before the change.
TEST_F(ConnectionPageTest, ASignedInUserIsSignedOutTellingTheOldServerBeforeTheSwitch) {
    TestServer link({"--link-mode"});
    TestServer old({"--user", "ann:secret-pw", "--log-requests"});
    TestServer fresh;
    open_state(&link, org_json(old));
    ASSERT_TRUE(sign_in("ann", "secret-pw"));
    show(page_qml);
    fill("connAddress", fresh.address());
    fill("connPin", fresh.pin);
    click("connConnect");
    ASSERT_TRUE(on(fresh));
    EXPECT_FALSE(state->property("signedIn").toBool());
    std::optional<bool> marked;
    auto api = *app::ServerApi::make(old.address(), old.pin, std::nullopt);
    api->machines([&](auto r) { marked = r.has_value(); });
    ASSERT_TRUE(wait_until([&] { return marked.has_value(); }));
    // The marker was sent after the switch was seen, so a logout found up to it in the old
    // server's log was sent in time.
    EXPECT_TRUE(asked(requests_until(old, "/api/machines"), "/api/logout"));
}

TEST_F(ConnectionPageTest, BackToTheLinkServiceProbesItThenForgetsTheServer) {
    TestServer link({"--link-mode", "--log-requests"});
    TestServer org;
    open_state(&link, org_json(org));
    show(page_qml);
    ASSERT_FALSE(state->api().is_link());
    click("connBackToLink");
    DialogRequest* d = dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title(), tr_key("conn.changeTitle"));
    settle_for(300);
    click("dialogOk");
    ASSERT_TRUE(wait_until([&] { return state->api().is_link(); }));
    // The link service must have been asked for its info: the change is made only after it has
    // answered.
    EXPECT_TRUE(asked(requests_until(link, "/api/info"), "/api/info"));
    EXPECT_TRUE(wait_until([&] { return text_of("connCurrentTitle") == tr_key("conn.link"); }));
    EXPECT_FALSE(find("connBackToLink")->isVisible());
    // The check mark at the row's end, in the primary colour.
    settle_for(200);
    const QImage img = shot("conn_link");
    // The colour to look for is read from the item itself, so a changed theme does not break the
    // check.
    QQuickItem* check = item("connLinkCheck");
    ASSERT_TRUE(check);
    // (its thin line is smoothed, so near is a wide margin)
    EXPECT_GT(pixels_near(img, check, check->property("color").value<QColor>(), 150), 10);
}

// No pin is typed here, yet the dialog is the one for going back and not the one with the
// fingerprint: the host and port are recognised as the link service's own.
TEST_F(ConnectionPageTest, TheLinkHostTypedAsAnAddressAsksToGoBackToTheLinkService) {
    TestServer link({"--link-mode"});
    TestServer org;
    open_state(&link, org_json(org));
    show(page_qml);
    fill("connAddress", "localhost:" + std::to_string(link.port));
    click("connConnect");
    DialogRequest* d = dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title(), tr_key("conn.changeTitle"));
}

}  // namespace
}  // namespace bv::screens::testing

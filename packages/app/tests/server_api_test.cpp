/*
 * Drives ServerApi over real connections to a test server process and checks both what callers get
 * back and what the server received. A test starts a TestServer with arguments that shape its
 * answers, makes a client for its address and waits for each callback with wait_for, so calls run
 * one after another. Where requests are logged, their lines have to be taken off in step with the
 * calls, or a later comparison would see an earlier request. The server's certificate fingerprint
 * serves as the pin, and messages are compared with the loaded English texts.
 */
#include <bv/app/server/server_api.hpp>
#include <bv/app/texts.hpp>

#include "qt_wait.hpp"
#include "support/test_server_process.hpp"

#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bv::app {
namespace {

using reg::testing::TestServer;
using testing::der_of;
using testing::wait_for;

class ServerApiTest : public ::testing::Test {
protected:
    // Runs once before the suite. The Qt application has to exist before network calls are made,
    // and the texts must be loaded before a message is compared.
    static void SetUpTestSuite() {
        testing::qt_app();
        texts().load("en", asset_folder(std::filesystem::path(BV_SOURCE_DIR) / "packages/app"));
    }
    // Makes a client for the server's address and reports a refusal as a test failure with its
    // reason. A token needs a pin beside it, because make() refuses one without the other; the
    // endpoints matter only to tests that change limits or the link service.
    static std::shared_ptr<ServerApi> client(const TestServer& server, std::optional<std::string> pin,
                                             std::optional<std::string> token = std::nullopt,
                                             ServerEndpoints endpoints = {}) {
        auto api = ServerApi::make(server.address(), std::move(pin), std::move(token), std::move(endpoints));
        EXPECT_TRUE(api) << api.error().display();
        return *api;
    }
    // Builds the expected message from the same texts the client uses, so a new wording does not
    // break the tests, while a wrong key or parameter does.
    static std::string en(std::string_view key, TextParams params) { return texts().t(key, params); }
};

// Each call's request as the server saw it.
Json next_request(TestServer& server) { return Json::parse(server.next_line("request")); }

TEST_F(ServerApiTest, ErrorRepliesAndEmptyOnes) {
    // Each --answer ties a path to one kind of answer: 403 comes with the error text, html:502 is
    // a page with that status, blank has an empty body, and portless lists computers without the
    // required port.
    TestServer server({"--answer", "/api/info=403", "--error-text", "not allowed here", "--answer",
                       "/api/book=html:502", "--answer", "/api/machines=html", "--answer", "/api/logout=blank",
                       "--answer", "/api/admin/computers=portless"});
    auto api = client(server, server.pin);
    auto info = wait_for<Info>([&](auto done) { api->info(done); });
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().status, 403);
    EXPECT_EQ(info.error().message, "Not allowed here.");
    EXPECT_EQ(info.error().body, Json::parse(R"({"error":"not allowed here"})"));
    auto book = wait_for<std::vector<BookEntry>>([&](auto done) { api->book(done); });
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error().status, 502);
    EXPECT_EQ(book.error().message, "HTTP 502.");
    EXPECT_FALSE(book.error().body);
    auto machines = wait_for<std::vector<Computer>>([&](auto done) { api->machines(done); });
    ASSERT_FALSE(machines);
    // The status is 0, not 200, because a page in place of JSON means that something other than
    // the expected server answered.
    EXPECT_EQ(machines.error().status, 0);
    EXPECT_EQ(machines.error().message, en("api.notBelvantor", {{"address", server.address()}}));
    // A call that returns no value is content with an empty body.
    EXPECT_TRUE(wait_for<void>([&](auto done) { api->logout(done); }));
    auto portless = wait_for<std::vector<Computer>>([&](auto done) { api->all_computers(done); });
    ASSERT_FALSE(portless);
    // The reply is valid JSON here, and the failure comes from reading the records, hence another
    // kind of error.
    EXPECT_EQ(portless.error().kind, ApiError::Kind::reply_format);
}

TEST_F(ServerApiTest, NoAnswerAndClosedPort) {
    TestServer server({"--answer", "/api/info=silent"});
    ServerEndpoints shortened;
    // Short limits, so that the silent server leads to a timeout within the test's patience.
    shortened.limits = {std::chrono::milliseconds(2000), std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
    auto api = client(server, server.pin, std::nullopt, shortened);
    auto info = wait_for<Info>([&](auto done) { api->info(done); });
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, en("api.timeout", {{"address", server.address()}}));

    // A port that was free a moment ago and is closed now.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is 0, so the system picks a free one and getsockname reads back
    // which. After the close nobody listens there, and a connection is refused at once instead of
    // timing out.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(s);
    // The port is stored in network byte order, so it is converted before it is printed.
    const auto closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto refused = ServerApi::make(closed, std::nullopt, std::nullopt);
    // Making a client does not contact the server, so it succeeds even for a closed port; the
    // failure shows with the first call.
    ASSERT_TRUE(refused);
    auto failed = wait_for<Info>([&](auto done) { (*refused)->info(done); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 0);
    EXPECT_EQ(failed.error().message, en("api.unreachable", {{"address", closed}, {"why", "Connection refused"}}));
}

TEST_F(ServerApiTest, ThePinDecides) {
    TestServer server;
    // Has the length of a fingerprint but differs from the one this server shows.
    const std::string other(64, 'a');
    auto pinned = client(server, other);
    auto refused = wait_for<Info>([&](auto done) { pinned->info(done); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, en("api.otherCertificate", {{"address", server.address()}}));
    // The fingerprint is kept even though the connection was refused, so a caller can compare it
    // with the pin or show it.
    EXPECT_EQ(pinned->seen_fingerprint(), server.pin);

    // Without a pin the certificate is accepted, and the fingerprint seen is there to be pinned
    // afterwards.
    auto open = client(server, std::nullopt);
    auto info = wait_for<Info>([&](auto done) { open->info(done); });
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->root_key, server.root);
    EXPECT_EQ(open->seen_fingerprint(), server.pin);

    auto right = client(server, server.pin);
    EXPECT_TRUE(wait_for<Info>([&](auto done) { right->info(done); }));
}

TEST_F(ServerApiTest, APinHoldsWhereTheDefaultTrustWouldAccept) {
    TestServer server;
    // Qt's default configuration is changed to trust the test server's authority, so that ordinary
    // verification would accept the certificate. The wrong pin must still refuse it; a client that
    // looked at the pin only after a verification error would fail here.
    auto defaults = QSslConfiguration::defaultConfiguration();
    const auto before = defaults;
    defaults.addCaCertificate(QSslCertificate(QByteArray::fromStdString(der_of(server.ca)), QSsl::Der));
    QSslConfiguration::setDefaultConfiguration(defaults);
    auto pinned = client(server, std::string(64, 'b'));
    auto refused = wait_for<Info>([&](auto done) { pinned->info(done); });
    // The default belongs to the whole process. It is put back before the assertion, since a
    // failing ASSERT leaves the test at once and later tests would run with the changed trust.
    QSslConfiguration::setDefaultConfiguration(before);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, en("api.otherCertificate", {{"address", server.address()}}));
}

TEST_F(ServerApiTest, TheLinkServiceMustHaveItsRootKey) {
    TestServer server;
    ServerEndpoints link;
    // An address is the link service when its host and port match these. The capitals show that
    // the host is compared without regard to case, as the address below uses "localhost".
    link.link_host = "LOCALHOST";
    link.link_port = server.port;
    // The test's authority takes the place of the system's store, so the certificate passes and
    // the root key alone decides.
    link.link_anchors_der = std::vector{der_of(server.ca)};
    link.link_root_key = std::string(64, '0');
    const auto address = server.address("localhost");
    auto other = ServerApi::make(address, std::nullopt, std::nullopt, link);
    ASSERT_TRUE(other);
    EXPECT_TRUE((*other)->is_link());
    auto refused = wait_for<Info>([&](auto done) { (*other)->info(done); });
    ASSERT_FALSE(refused);
    // The message is about the service's identity, not its certificate, which shows that the TLS
    // check passed and the comparison of root keys failed.
    EXPECT_EQ(refused.error().message, en("api.notLink", {{"address", address}}));

    // Only the root key changes, so it alone accounts for the call now succeeding.
    link.link_root_key = server.root;
    auto same = *ServerApi::make(address, std::nullopt, std::nullopt, link);
    EXPECT_TRUE(wait_for<Info>([&](auto done) { same->info(done); }));

    // Without the test's authority only the system's store is asked, which
    // does not know the test server's.
    link.link_anchors_der.reset();
    auto system = *ServerApi::make(address, std::nullopt, std::nullopt, link);
    auto untrusted = wait_for<Info>([&](auto done) { system->info(done); });
    ASSERT_FALSE(untrusted);
    // The root key still matches, so a right key does not make up for a certificate that is not
    // trusted.
    EXPECT_EQ(untrusted.error().message, en("api.linkCertificate", {{"address", address}}));
}

TEST_F(ServerApiTest, ATokenNeverGoesToAServerWithoutAPin) {
    TestServer server({"--log-requests"});
    // make() refuses a token without a pin, and set_token() below refuses it later too, leaving no
    // token stored.
    EXPECT_FALSE(ServerApi::make(server.address(), std::nullopt, "secret"));
    auto api = client(server, std::nullopt);
    EXPECT_FALSE(api->set_token("secret"));
    EXPECT_FALSE(api->token());
    // Asks twice, so that a later request is checked as well as the first one. By then the client
    // has seen the server's certificate, and having seen it must not count as a pin. The results
    // are dropped, as only the logged headers matter.
    for (int i = 0; i < 2; ++i) {
        (void)wait_for<std::vector<BookEntry>>([&](auto done) { api->book(done); });
        const auto seen = next_request(server);
        EXPECT_EQ(seen["authorization"], "");
        EXPECT_EQ(seen["user_agent"], "Belvantor");
    }
    auto pinned = client(server, server.pin, "secret");
    // Clearing a token and setting another are both allowed with a pin. The request must carry the
    // latest one, not the one given at construction.
    EXPECT_TRUE(pinned->set_token(std::nullopt));
    EXPECT_TRUE(pinned->set_token("other"));
    (void)wait_for<std::vector<BookEntry>>([&](auto done) { pinned->book(done); });
    EXPECT_EQ(next_request(server)["authorization"], "Bearer other");
}

TEST_F(ServerApiTest, SignInWithAndWithoutTwoSteps) {
    // Accounts are given as name:password, and without --two-step a right password leads straight
    // to a session.
    TestServer plain({"--user", "alice:pw"});
    auto api = client(plain, plain.pin);
    auto session = wait_for<SignInAnswer>([&](auto done) { api->login_step("alice", "pw", done); });
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(std::get<Session>(*session).username, "alice");
    auto wrong = wait_for<SignInAnswer>([&](auto done) { api->login_step("alice", "no", done); });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().status, 401);

    // --code-tries 2 allows two attempts at a code. In link mode a username must be an e-mail
    // address, which is why the sign-up as "carol" further down is answered with 400.
    TestServer two({"--user", "bob@example.org:pw", "--two-step", "--link-mode", "--code-tries", "2"});
    auto api2 = client(two, two.pin);
    auto step = wait_for<SignInAnswer>([&](auto done) { api2->login_step("bob@example.org", "pw", done); });
    ASSERT_TRUE(step) << step.error().display();
    const auto challenge = std::get<TwoStep>(*step).challenge;
    EXPECT_EQ(std::get<TwoStep>(*step).sent_to, "bob@example.org");
    const auto line = two.next_line("code");
    // The server prints the challenge, a space and the code. With challenge "ab" and line "ab 123"
    // the code starts at index 2 + 1 = 3.
    ASSERT_TRUE(line.starts_with(challenge + " "));
    const auto code = line.substr(challenge.size() + 1);
    auto bad = wait_for<Session>([&](auto done) { api2->verify_login(challenge, "x", done); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 401);
    // The wrong code used one of the two tries. The count comes from the error's body, which the
    // client passes on unchanged, and the challenge stays valid for the right code below.
    EXPECT_EQ((*bad.error().body)["tries_left"], 1);
    auto good = wait_for<Session>([&](auto done) { api2->verify_login(challenge, code, done); });
    ASSERT_TRUE(good) << good.error().display();
    EXPECT_EQ(good->username, "bob@example.org");
    auto not_email = wait_for<SignInAnswer>([&](auto done) { api2->signup_step("carol", "pw", done); });
    EXPECT_EQ(not_email.error().status, 400);

    // A code that lives for 1 ms has run out by the time it is read from the server's output and
    // sent back. The right code then gives 410, where a wrong one gives 401.
    TestServer brief({"--user", "dan:pw", "--two-step", "--code-lifetime-ms", "1"});
    auto api3 = client(brief, brief.pin);
    auto step3 = wait_for<SignInAnswer>([&](auto done) { api3->login_step("dan", "pw", done); });
    ASSERT_TRUE(step3);
    const auto line3 = brief.next_line("code");
    auto late = wait_for<Session>(
        [&](auto done) { api3->verify_login(std::get<TwoStep>(*step3).challenge, line3.substr(line3.find(' ') + 1), done); });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().status, 410);
}

// Every operation once: what the server received, keys in order.
TEST_F(ServerApiTest, EveryEndpointSendsItsRequest) {
    // Two accounts and one computer are there from the start, since the cases below act on them by
    // number.
    TestServer server({"--log-requests", "--user", "root:pw:admin", "--user", "eve:pw", "--computer", "123456789:pc"});
    auto api = client(server, server.pin);
    auto signed_in = wait_for<SignInAnswer>([&](auto done) { api->login_step("root", "pw", done); });
    ASSERT_TRUE(signed_in);
    const auto token = std::get<Session>(*signed_in).token;
    EXPECT_TRUE(std::get<Session>(*signed_in).admin);
    ASSERT_TRUE(api->set_token(token));
    // Also takes the login off the log, so that the first case finds its own request.
    EXPECT_EQ(next_request(server)["body"], R"({"username":"root","password":"pw"})");

    struct Case {
        std::function<void(Done<void>)> start;
        const char* method;
        const char* path;
        const char* body;
    };
    // Turns a Done<void> into a callback for a result of any type: the value is dropped and an
    // error is passed on. That lets calls with different results share one table.
    const auto ignore = [](Done<void> done) {
        return [done](auto result) {
            if (result) return done({});
            done(std::unexpected(result.error()));
        };
    };
    // The cases share one server and build on each other: the book entry is added before it is
    // removed, the computer is linked before it is unlinked and deleted near the end, and logout
    // comes last because it ends the token that each case sends. Bodies are compared as text, so
    // the order of the keys counts. The id 123456789 goes out as a number, host.example as a
    // string.
    const Case cases[] = {
        {[&](auto d) { api->info(ignore(d)); }, "GET", "/api/info", ""},
        {[&](auto d) { api->signup_step("new", "pw2", ignore(d)); }, "POST", "/api/signup",
         R"({"username":"new","password":"pw2"})"},
        {[&](auto d) { api->forgot_password("eve", ignore(d)); }, "POST", "/api/password/forgot", R"({"email":"eve"})"},
        {[&](auto d) { api->change_password("pw", "pw3", d); }, "POST", "/api/account/password",
         R"({"current":"pw","new":"pw3"})"},
        {[&](auto d) { api->book_add("123456789", "pc", d); }, "POST", "/api/book",
         R"({"partner_id":123456789,"name":"pc"})"},
        {[&](auto d) { api->book_add("host.example", "named", d); }, "POST", "/api/book",
         R"({"partner_id":"host.example","name":"named"})"},
        {[&](auto d) { api->book(ignore(d)); }, "GET", "/api/book", ""},
        {[&](auto d) { api->book_remove("123456789", d); }, "POST", "/api/book/remove", R"({"partner_id":123456789})"},
        {[&](auto d) { api->link(123456789, 2, d); }, "POST", "/api/admin/computers/123456789/link", R"({"user_id":2})"},
        {[&](auto d) { api->machines(ignore(d)); }, "GET", "/api/machines", ""},
        {[&](auto d) { api->all_computers(ignore(d)); }, "GET", "/api/admin/computers", ""},
        {[&](auto d) { api->unlink(123456789, 2, d); }, "POST", "/api/admin/computers/123456789/unlink",
         R"({"user_id":2})"},
        {[&](auto d) { api->rename(123456789, "renamed", d); }, "POST", "/api/admin/computers/123456789/rename",
         R"({"name":"renamed"})"},
        {[&](auto d) { api->add_user("frank", "pw4", true, d); }, "POST", "/api/admin/users",
         R"({"username":"frank","password":"pw4","admin":true})"},
        {[&](auto d) { api->users(ignore(d)); }, "GET", "/api/admin/users", ""},
        {[&](auto d) { api->set_password(2, "pw5", d); }, "POST", "/api/admin/users/2/password", R"({"password":"pw5"})"},
        {[&](auto d) { api->set_admin(2, false, d); }, "POST", "/api/admin/users/2/admin", R"({"admin":false})"},
        {[&](auto d) { api->delete_user(3, d); }, "DELETE", "/api/admin/users/3", ""},
        {[&](auto d) { api->delete_computer(123456789, d); }, "DELETE", "/api/admin/computers/123456789", ""},
        {[&](auto d) { api->logout(d); }, "POST", "/api/logout", ""},
    };
    for (const auto& c : cases) {
        auto result = wait_for<void>(c.start);
        EXPECT_TRUE(result) << c.path << ": " << (result ? "" : result.error().display());
        // Taken in each round, also when the call failed, so that one failure does not shift the
        // comparisons after it.
        const auto seen = next_request(server);
        EXPECT_EQ(seen["method"], c.method) << c.path;
        EXPECT_EQ(seen["path"], c.path);
        EXPECT_EQ(seen["body"], c.body) << c.path;
        EXPECT_EQ(seen["authorization"], "Bearer " + token) << c.path;
    }
    // Outside the table the returned values are checked as well, which ignore would have dropped.
    // The request lines are still taken off after each call.
    auto answer = wait_for<SignInAnswer>([&](auto done) { api->signup_step("gina", "pw", done); });
    ASSERT_TRUE(answer);
    (void)next_request(server);
    auto forgot = wait_for<std::string>([&](auto done) { api->forgot_password("eve", done); });
    ASSERT_TRUE(forgot);
    (void)next_request(server);
    const auto code = server.next_line("code");
    // forgot_password returns the challenge, and the server prints the same one in front of the
    // code.
    ASSERT_TRUE(code.starts_with(*forgot + " "));
    EXPECT_TRUE(wait_for<void>(
        [&](auto done) { api->reset_password(*forgot, code.substr(forgot->size() + 1), "pw9", done); }));
    // The expected body is put together from the challenge and code of this run, as both differ
    // from run to run.
    EXPECT_EQ(next_request(server)["body"],
              R"({"challenge":")" + *forgot + R"(","code":")" + code.substr(forgot->size() + 1) + R"(","new_password":"pw9"})");
    // The logout ended the session, so a call that worked in the table is now answered with 401.
    auto gone = wait_for<std::vector<BookEntry>>([&](auto done) { api->book(done); });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 401);
}

TEST_F(ServerApiTest, ListsRoundTrip) {
    TestServer server({"--user", "root:pw:admin", "--computer", "123456789:pc"});
    auto api = client(server, server.pin);
    auto s = wait_for<SignInAnswer>([&](auto done) { api->login_step("root", "pw", done); });
    ASSERT_TRUE(s);
    ASSERT_TRUE(api->set_token(std::get<Session>(*s).token));
    // Links the computer to user 1, the signed-in root, so that it turns up in that account's own
    // list and in the user's count below.
    ASSERT_TRUE(wait_for<void>([&](auto done) { api->link(123456789, 1, done); }));
    auto mine = wait_for<std::vector<Computer>>([&](auto done) { api->machines(done); });
    ASSERT_TRUE(mine) << mine.error().display();
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0].name, "pc");
    // The account comes back with the id used for the link and the name it signed in with.
    EXPECT_EQ((*mine)[0].accounts, (std::vector<Account>{{1, "root"}}));
    auto users = wait_for<std::vector<User>>([&](auto done) { api->users(done); });
    ASSERT_TRUE(users);
    EXPECT_EQ((*users)[0].computers, 1);
    // The id is typed with spaces but comes back as plain digits, the form in which book entries
    // are compared.
    ASSERT_TRUE(wait_for<void>([&](auto done) { api->book_add("123 456 789", "pc", done); }));
    auto book = wait_for<std::vector<BookEntry>>([&](auto done) { api->book(done); });
    ASSERT_TRUE(book);
    ASSERT_EQ(book->size(), 1u);
    EXPECT_EQ((*book)[0].partner_id, "123456789");
}

TEST_F(ServerApiTest, AnAddressThatIsNone) {
    auto api = ServerApi::make("  ", std::nullopt, std::nullopt);
    // An address of nothing but spaces does not stop the client from being made. The error arrives
    // through the callback of the first call, like other failures, and its message quotes the
    // address exactly as given.
    ASSERT_TRUE(api);
    auto info = wait_for<Info>([&](auto done) { (*api)->info(done); });
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, en("api.notAddress", {{"address", "  "}}));
}

}  // namespace
}  // namespace bv::app

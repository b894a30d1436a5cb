// The pure pieces under the hosting and session state: folders, the
// display form of ids, the version mapping, the day log and what the
// events do to the views.

#include <bv/app/core/app_version.hpp>
#include <bv/app/core/day_log.hpp>
#include <bv/app/core/events.hpp>
#include <bv/app/core/folders.hpp>
#include <bv/app/core/show_id.hpp>
#include <bv/app/texts.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

namespace bv::app::core {
namespace {

namespace fs = std::filesystem;

// Feeds fixed inputs to the state code and compares the resulting paths, strings and view fields
// exactly. Environment variables and the clock are handed in as functions, so the folder and log
// cases do not depend on the machine's own environment or time. The day log cases write real files
// in a scratch folder, and two of them hold the first write on a promise until a later line is
// queued. The event cases mostly send several JSON events to one view in a row, so a step there
// starts from what the earlier ones left, and reordering them changes what is tested.
Environment env_of(std::map<std::string, std::string> values) {
    // The map is captured by value, so the returned function still works after the argument is
    // gone. An absent name gives nullopt while a name set to "" gives an empty string; the last
    // folder case needs that difference, as an empty BELVANTOR_TEST_MODE still turns test mode on.
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Folders, XdgVariablesDefaultsAndTestMode) {
    const struct {
        std::map<std::string, std::string> env;
        const char *settings, *core, *logs;
        bool logging;
    } cases[] = {
        {{{"HOME", "/home/a"}},
         "/home/a/.config/belvantor",
         "/home/a/.local/share/belvantor/core",
         "/home/a/.local/state/belvantor/logs",
         true},
        {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
         "/c/belvantor",
         "/d/belvantor/core",
         "/s/belvantor/logs",
         true},
        // A relative or empty XDG folder is ignored, as the base directory rules say.
        {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}},
         "/home/a/.config/belvantor",
         "/home/a/.local/share/belvantor/core",
         "/home/a/.local/state/belvantor/logs",
         true},
        {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/c"}, {"BELVANTOR_TEST_MODE", "1"}, {"TMPDIR", "/t"}},
         "/t/belvantor-test",
         "/t/belvantor-test/core",
         "/t/belvantor-test/logs",
         false},
        {{{"BELVANTOR_TEST_MODE", ""}}, "/tmp/belvantor-test", "/tmp/belvantor-test/core", "/tmp/belvantor-test/logs",
         false},
    };
    // Test mode wins over XDG_CONFIG_HOME: with TMPDIR=/t the settings go to /t/belvantor-test
    // although /c is set. The last case has neither HOME nor TMPDIR and falls back to /tmp.
    for (const auto& c : cases) {
        const Folders f = folders_from(env_of(c.env));
        EXPECT_EQ(f.settings_dir, c.settings);
        EXPECT_EQ(f.settings_file, fs::path(c.settings) / "app.json");
        EXPECT_EQ(f.core_dir, c.core);
        EXPECT_EQ(f.host_dir, fs::path(c.core) / "host");
        EXPECT_EQ(f.log_dir, c.logs);
        // Logging is off in the two test mode cases and on in the others, so test mode still names
        // a log folder without logging to it.
        EXPECT_EQ(f.logging, c.logging);
    }
}

TEST(ShowId, GroupsOfThreeFromTheRight) {
    const struct {
        Json value;
        const char* shown;
    } cases[] = {
        {123456789, "123 456 789"},
        {"12 345 6789", "123 456 789"},
        {12345, "     12 345"},  // "   ", " 12", "345" joined by single spaces
        {"1234567890", "1 234 567 890"},
        {"12a 34", "12a34"},
        {"", ""},
        {nullptr, ""},
        {"   ", ""},
    };
    // Spaces in the input are dropped before the digits are cut again from the right, so "12 345
    // 6789" becomes "123 456 789". Ten digits get a short first group and no padding. With a
    // letter in it the text loses its spaces but is not grouped: "12a 34" becomes "12a34".
    for (const auto& c : cases) EXPECT_EQ(show_id_value(c.value), c.shown) << c.value;
    // U+2066 and U+2069 open and close a left-to-right isolate, which keeps the groups in order
    // inside right-to-left text.
    EXPECT_EQ(display_id("123456789"), "\u2066123 456 789\u2069");
}

TEST(AppVersion, TheProgramsAnswerMapped) {
    const struct {
        std::optional<std::string> answer;
        const char* version;
    } cases[] = {
        {"0.2.229+2229", "0.2.229"}, {"0.3.1", "0.3.1"}, {"0.1.0", ""},         {"0.1.0+7", ""},
        {std::nullopt, "0.2.229"},   {"", "0.2.229"},    {"1.0+a+b", "1.0"},
    };
    // The text is cut at its first plus sign, so "1.0+a+b" gives "1.0". 0.1.0 maps to an empty
    // version with or without a suffix, while no answer or an empty one gives 0.2.229.
    for (const auto& c : cases) EXPECT_EQ(app_version_from(c.answer), c.version) << c.answer.value_or("(none)");
}

// A folder that lives as long as the object. Declare it before the DayLog that writes into it:
// locals are destroyed in reverse order, so the log is gone before its folder is removed.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/bv_app_core_XXXXXX";
        path = mkdtemp(t);
    }
    ~ScratchDir() { fs::remove_all(path); }
    fs::path path;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DayLog, LineForm) {
    // The last field counts microseconds. 6000 is a whole number of milliseconds and prints as
    // .006; 6007 is not and prints all six digits, .006007.
    EXPECT_EQ(log_line({2027, 1, 2, 3, 4, 5, 6000}, "x"), "2027-01-02T03:04:05.006 x\n");
    EXPECT_EQ(log_line({2027, 1, 2, 3, 4, 5, 6007}, "x"), "2027-01-02T03:04:05.006007 x\n");
    EXPECT_EQ(log_file_name({2027, 12, 31, 23, 59, 59, 999999}), "belvantor-2027-12-31.log");
}

TEST(DayLog, OrderKeptWhenTheFirstWriteIsSlow) {
    ScratchDir dir;
    std::promise<void> second_queued;
    auto gate = second_queued.get_future().share();
    int writes = 0;
    // The logs folder does not exist yet, so the log has to create it before the first line can be
    // written.
    DayLog log({.folder = dir.path / "logs",
                .clock = [] { return LocalTime{2027, 3, 4, 10, 0, 0, 0}; },
                .before_write = [&] {
                    // Just the first write waits here. "second" is therefore queued while "first"
                    // is still unwritten, and a log that wrote inside append would hang at the
                    // first call.
                    if (writes++ == 0) gate.wait();
                }});
    log.append("first");
    log.append("second");
    second_queued.set_value();
    // append returns before its line is on disk, so the file may be read only after flush.
    log.flush();
    EXPECT_EQ(read_all(dir.path / "logs/belvantor-2027-03-04.log"),
              "2027-03-04T10:00:00.000 first\n2027-03-04T10:00:00.000 second\n");
}

TEST(DayLog, TheTimeOfTheCallDecidesTheDay) {
    ScratchDir dir;
    LocalTime now{2027, 3, 4, 23, 59, 59, 999000};
    std::promise<void> written;
    auto gate = written.get_future().share();
    bool first = true;
    // The clock passes midnight while the first line waits to be written.
    DayLog log({.folder = dir.path,
                .clock = [&] { return now; },
                .before_write = [&] {
                    // std::exchange returns the old value and stores false, so the gate holds the
                    // first write and lets later ones pass.
                    if (std::exchange(first, false)) gate.wait();
                }});
    log.append("before");
    // Changed while "before" is still held back. If the clock were read at writing time instead of
    // in append, both lines would land in the file of 5 March.
    now = {2027, 3, 5, 0, 0, 0, 1000};
    log.append("after");
    written.set_value();
    log.flush();
    EXPECT_EQ(read_all(dir.path / "belvantor-2027-03-04.log"), "2027-03-04T23:59:59.999 before\n");
    EXPECT_EQ(read_all(dir.path / "belvantor-2027-03-05.log"), "2027-03-05T00:00:00.001 after\n");
}

TEST(DayLog, AFolderThatCannotBeMadeLosesTheLineOnly) {
    ScratchDir dir;
    // A regular file in the middle of the path makes creating blocker/logs fail for every user,
    // even one whom folder permissions would not stop.
    std::ofstream(dir.path / "blocker") << "a file where the folder should be";
    DayLog log({.folder = dir.path / "blocker" / "logs", .clock = [] { return LocalTime{2027, 1, 1}; }});
    log.append("lost");
    log.flush();
    EXPECT_FALSE(fs::exists(dir.path / "blocker" / "logs"));
    fs::remove(dir.path / "blocker");
    // The same log object tries the folder again for this line. "lost" is not kept for a second
    // attempt, as the file then holds "kept" alone.
    log.append("kept");
    log.flush();
    EXPECT_EQ(read_all(dir.path / "blocker/logs/belvantor-2027-01-01.log"), "2027-01-01T00:00:00.000 kept\n");
}

TEST(HostEvents, ReadyWithAnIdOrWithout) {
    HostView v;
    // Both fields are filled beforehand so that the ready event has something to clear.
    v.starting = true;
    v.text = "old";
    apply_host_event(v, {{"event", "ready"}, {"partner_id", 123456789}, {"password", "pw"}, {"server", "s:1"}});
    EXPECT_FALSE(v.starting);
    EXPECT_EQ(v.id, "123 456 789");
    EXPECT_EQ(v.password, "pw");
    EXPECT_EQ(v.server, "s:1");
    EXPECT_EQ(v.link_state, "up");
    EXPECT_FALSE(v.text);
    // An empty and a null id must act alike: the id stays empty and the link state stays unset,
    // where a ready event with a real id sets it to "up".
    for (const Json& id : {Json(""), Json(nullptr)}) {
        HostView w;
        apply_host_event(w, {{"event", "ready"}, {"partner_id", id}, {"password", "pw"}, {"server", nullptr}});
        EXPECT_EQ(w.id, "");
        EXPECT_FALSE(w.link_state);
    }
    HostView text_id;
    // The id may also come as text, and the event may leave out the password and the server.
    apply_host_event(text_id, {{"event", "ready"}, {"partner_id", "987 654 321"}});
    EXPECT_EQ(text_id.id, "987 654 321");
}

TEST(HostEvents, PromptsAndSessions) {
    HostView v;
    apply_host_event(v, {{"event", "prompt"}, {"id", 1}, {"name", "A"}});
    // The view has room for one prompt, so the second replaces the first.
    apply_host_event(v, {{"event", "prompt"}, {"id", 2}, {"name", "B"}});
    ASSERT_TRUE(v.prompt);
    EXPECT_EQ(prompt_id(*v.prompt), 2u);
    // Prompt 1 is no longer the one held, so its late prompt_gone must not close prompt 2.
    apply_host_event(v, {{"event", "prompt_gone"}, {"id", 1}});
    EXPECT_TRUE(v.prompt);
    apply_host_event(v, {{"event", "prompt_gone"}, {"id", 2}});
    EXPECT_FALSE(v.prompt);
    // A waiting prompt is put back so that the open session can be seen to clear it.
    apply_host_event(v, {{"event", "prompt"}, {"id", 3}});
    apply_host_event(v, {{"event", "session"}, {"state", "open"}, {"name", "A"}});
    EXPECT_FALSE(v.prompt);
    EXPECT_TRUE(v.session);
    // Both forms of an ended session: with its text, and without one.
    apply_host_event(v, {{"event", "session"}, {"state", "ended"}, {"by", "them"}, {"text", "Gone."}});
    EXPECT_FALSE(v.session);
    EXPECT_EQ(v.ended_text, "Gone.");
    apply_host_event(v, {{"event", "session"}, {"state", "open"}});
    apply_host_event(v, {{"event", "session"}, {"state", "ended"}});
    EXPECT_FALSE(v.session);
    // "Gone." from the session before must not remain after one that ended without a text.
    EXPECT_FALSE(v.ended_text);
    // The fraction is cut off, not rounded: 41.9 becomes 41.
    apply_host_event(v, {{"event", "link"}, {"state", "weak"}, {"rtt_ms", 41.9}});
    EXPECT_EQ(v.link_state, "weak");
    EXPECT_EQ(v.rtt_ms, 41);
    // A null time clears the 41 kept from the event before.
    apply_host_event(v, {{"event", "link"}, {"state", "down"}, {"rtt_ms", nullptr}});
    EXPECT_FALSE(v.rtt_ms);
    // A prompt id has to be a number that fits 32 unsigned bits: -1 is below the range, 4294967296
    // is one past its end, and "7" is text.
    EXPECT_EQ(prompt_id(Json{{"id", -1}}), std::nullopt);
    EXPECT_EQ(prompt_id(Json{{"id", 4294967296}}), std::nullopt);
    EXPECT_EQ(prompt_id(Json{{"id", "7"}}), std::nullopt);
}

TEST(HostEvents, LogLines) {
    const struct {
        Json event;
        std::optional<std::string> line;
    } cases[] = {
        {{{"event", "ready"}, {"password", "pw"}}, std::nullopt},
        {{{"event", "password"}, {"password", "pw"}}, std::nullopt},
        {{{"event", "prompt_gone"}, {"id", 2}}, "incoming: prompt_gone"},
        {{{"event", "status"}, {"text", "Registering…"}}, "incoming: status    Registering…"},
        {{{"event", "link"}, {"state", "up"}, {"rtt_ms", 3}}, "incoming: link up"},
        {{{"event", "session"}, {"state", "open"}, {"name", "A"}, {"address", "1.2.3.4:5"}},
         "incoming: session open A 1.2.3.4:5"},
    };
    // The two events that carry a password give no line at all. Of the others just some fields are
    // written: the round trip time of a link and the id of a prompt_gone are left out.
    for (const auto& c : cases) EXPECT_EQ(host_log_line(c.event), c.line) << c.event;
}

TEST(SessionEvents, StepsAndLogLines) {
    // The texts must be loaded first, because the identity_changed message is compared with the
    // loaded one further down.
    texts().load("en", asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app"));
    RemoteView v;
    v.phase = Phase::connecting;
    EXPECT_EQ(apply_session_event(v, {{"event", "status"}, {"text", "Looking up…"}}), RemoteStep::none);
    EXPECT_EQ(v.status, std::vector<std::string>{"Looking up…"});
    EXPECT_EQ(apply_session_event(v, {{"event", "open"}, {"computer", "Desk"}}), RemoteStep::show);
    EXPECT_EQ(v.phase, Phase::open);
    // An empty text leaves control_text unset, so a view need not tell "" from no text.
    apply_session_event(v, {{"event", "control"}, {"ready", true}, {"text", ""}});
    EXPECT_EQ(v.control_ready, true);
    EXPECT_FALSE(v.control_text);
    apply_session_event(v, {{"event", "control"}, {"ready", false}, {"text", "No control."}});
    EXPECT_EQ(v.control_ready, false);
    EXPECT_EQ(v.control_text, "No control.");
    EXPECT_EQ(apply_session_event(v, {{"event", "ended"}, {"text", "You ended the session."}}), RemoteStep::finish);
    EXPECT_EQ(v.phase, Phase::done);
    EXPECT_EQ(v.message, "You ended the session.");
    RemoteView w;
    // This event ends even a view that never opened. Its message comes from the loaded texts, not
    // from the event.
    EXPECT_EQ(apply_session_event(w, {{"event", "identity_changed"}, {"new", "ab"}}), RemoteStep::finish);
    EXPECT_EQ(w.message, texts().t("remote.identityChanged"));
    EXPECT_TRUE(w.identity);

    EXPECT_EQ(session_log_line("h", {{"event", "video"}, {"fps", 30}}), std::nullopt);
    EXPECT_EQ(session_log_line("h", {{"event", "open"}, {"address", "1.2.3.4:5"}}), "session h: open 1.2.3.4:5");
    // A failed line carries the text and drops the address, while an open line carries the
    // address.
    EXPECT_EQ(session_log_line("h", {{"event", "failed"}, {"text", "No."}, {"address", "x"}}), "session h: failed No.");
    // Without a text the separating space still stands at the end of the line.
    EXPECT_EQ(session_log_line("h", {{"event", "control"}}), "session h: control ");
}

}  // namespace
}  // namespace bv::app::core

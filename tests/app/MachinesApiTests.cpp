// The Machines tab's side of the panel's API: the list of machines, the
// edits of ssh machines in config.json, and the Test button's probe.

#include "panel/PanelApi.hpp"

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

constexpr double now = 1791799200; // 2026-10-12 10:00 UTC

// Parses a response's body text as JSON so that the tests can look at single members of it.
Json body(const PanelApi::Response& response) { return Json::parse(response.body); }

/// A file with settings of every sort around its machines: a command
/// machine, an ssh machine with options, a remote command and a member this
/// version does not know, and a folder machine.
const Json kStored = Json::parse(R"({
    "profile": "Ada",
    "later": {"x": 1},
    "display": {"theme": "paper", "future_key": 2},
    "machines": [
        {"name": "builder", "command": ["devcontainer", "exec", "pellux-app", "--export-stream"]},
        {"name": "devbox", "ssh": "ada@devbox", "ssh_options": ["-p", "2222"],
         "remote_command": "~/bin/pellux-app --export-stream", "account": "work", "note": "the big one"},
        {"name": "nas", "folder": "/mnt/nas/pellux"}
    ]
})");

// Builds an entry holding only the members the panel may set. An empty account leaves the member
// out, so entry("devbox2", ...) stands for an entry with no account at all.
Json entry(const std::string& name, const std::string& ssh, const std::string& account = "") {
    Json e = {{"name", name}, {"ssh", ssh}};
    // Leaving the member out, rather than storing "", lets the expected file drop "account" in the
    // edit step below and still compare equal.
    if (!account.empty()) e["account"] = account;
    return e;
}

// Serializes the request body as one JSON line, in the form the panel posts.
std::string request(const Json& value) { return JSONFile::line(value); }

class MachinesApiTest : public ::testing::Test {
protected:
    // The Clock always returns `now`, so times such as lastSeen can be checked exactly. The
    // constructor body points env into the temporary directory, configures the API, and only then
    // writes kStored, pretty-printed, as config.json. Tests that rewrite the file later expect the
    // next request to see the new content.
    MachinesApiTest() : api({}, "/nonexistent/pellux", Clock([] { return now; })) {
        env.home = dir / "home";
        env.claudeDir = dir / "claude";
        env.codexDir = dir / "codex";
        api.configure(Config(), env);
        test::writeFile(env.configPath(), kStored.dump(2));
    }

    // Reads config.json back as parsed JSON. If the file is missing or cannot be read it yields a
    // null Json, so any comparison with it fails.
    Json stored() const { return JSONFile::readDict(env.configPath()).value_or(Json()); }

    // Declared before env and api, so the temporary directory exists while the others are set up
    // and is removed only after they are destroyed.
    test::TempDir dir;
    Env env;
    PanelApi api;
};

// Adds, edits and removes through the API in turn, and after each step compares the whole parsed
// file with a copy of kStored changed by hand. Every member outside the one entry must survive the
// rewrite, including the unknown "later" group and "display.future_key".
TEST_F(MachinesApiTest, AddEditAndRemoveAnSshMachineKeepEverythingElse) {
    const auto added =
        api.post("/api/machines", request({{"action", "add"}, {"machine", entry("laptop", "ada@laptop", "home")}}));
    ASSERT_EQ(added.status, 200) << added.body;
    Json expected = kStored;
    // An added entry is appended after the existing ones, so the file's machines end with laptop.
    expected["machines"].push_back(entry("laptop", "ada@laptop", "home"));
    EXPECT_EQ(stored(), expected);
    const Json listed = body(added)["machines"];
    // The list starts with a row for this machine before the file's entries, so laptop, the fourth
    // entry, is row 4.
    ASSERT_EQ(listed.size(), 5u) << "this machine and the four entries";
    EXPECT_EQ(listed[4]["name"], "laptop");
    EXPECT_EQ(listed[4]["editable"], true);

    // The entry's own members stay; only its name, destination and account change.
    const auto edited = api.post("/api/machines", request({{"action", "edit"},
                                                           {"was", entry("devbox", "ada@devbox", "work")},
                                                           {"machine", entry("devbox2", "ada@devbox2.lan:2200")}}));
    ASSERT_EQ(edited.status, 200) << edited.body;
    // Index 1 is devbox in the stored array, which has no row for this machine. Its ssh_options,
    // remote_command and note must be unchanged after the edit.
    Json& devbox = expected["machines"][1];
    devbox["name"] = "devbox2";
    devbox["ssh"] = "ada@devbox2.lan:2200";
    // The new entry carries no account, so the edit removes the stored one instead of keeping it.
    devbox.erase("account");
    EXPECT_EQ(stored(), expected);

    const auto removed =
        api.post("/api/machines", request({{"action", "remove"}, {"was", entry("laptop", "ada@laptop", "home")}}));
    ASSERT_EQ(removed.status, 200) << removed.body;
    // In the file laptop is at index 3 (builder, devbox, nas, laptop), one less than its row in
    // the list.
    expected["machines"].erase(3);
    EXPECT_EQ(stored(), expected);
}

// With no config.json at all, an add creates a file that holds only the machines list with the one
// new entry.
TEST_F(MachinesApiTest, AFirstMachineStartsTheListInAFileWithoutOne) {
    std::filesystem::remove(env.configPath());
    const auto added = api.post("/api/machines", request({{"action", "add"}, {"machine", entry("devbox", "devbox")}}));
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(stored(), (Json{{"machines", Json::array({entry("devbox", "devbox")})}}));
}

// Each request that names a member the panel does not set, lacks a required part, or has a bad
// action must get 400 with "ok": false. The file must stay the same byte for byte, which shows it
// was not rewritten even in an equal form.
TEST_F(MachinesApiTest, NothingButANameADestinationAndAnAccountIsTaken) {
    const std::string text = test::readFile(env.configPath());
    const Json devbox = entry("devbox", "ada@devbox", "work");
    struct Case {
        const char* desc;
        Json body;
    };
    const Case cases[] = {
        {"ssh options",
         {{"action", "add"}, {"machine", {{"name", "x"}, {"ssh", "ada@x"}, {"ssh_options", {"-oProxyCommand=sh"}}}}}},
        {"a remote command",
         {{"action", "edit"},
          {"was", devbox},
          {"machine", {{"name", "devbox"}, {"ssh", "ada@devbox"}, {"remote_command", "sh -c id"}}}}},
        {"a command",
         {{"action", "add"}, {"machine", {{"name", "x"}, {"ssh", "ada@x"}, {"command", {"sh", "-c", "id"}}}}}},
        {"a folder", {{"action", "add"}, {"machine", {{"name", "x"}, {"ssh", "ada@x"}, {"folder", "/tmp"}}}}},
        {"a command beside the edit", {{"action", "edit"}, {"was", devbox}, {"machine", devbox}, {"command", {"id"}}}},
        {"a command in the entry edited",
         {{"action", "edit"},
          {"was", {{"name", "devbox"}, {"ssh", "ada@devbox"}, {"command", {"id"}}}},
          {"machine", devbox}}},
        {"a member of its own", {{"action", "add"}, {"machine", {{"name", "x"}, {"ssh", "ada@x"}, {"port", "22"}}}}},
        {"no destination", {{"action", "add"}, {"machine", {{"name", "x"}}}}},
        {"a number for text", {{"action", "add"}, {"machine", {{"name", "x"}, {"ssh", "ada@x"}, {"account", 7}}}}},
        {"a removal without its entry", {{"action", "remove"}, {"name", "devbox"}}},
        {"no action", {{"machine", entry("x", "ada@x")}}},
        {"an unknown action", {{"action", "run"}, {"machine", entry("x", "ada@x")}}},
    };
    for (const auto& c : cases) {
        const auto refused = api.post("/api/machines", request(c.body));
        EXPECT_EQ(refused.status, 400) << c.desc << ": " << refused.body;
        EXPECT_EQ(body(refused)["ok"], false) << c.desc;
        // Comparing raw text rather than parsed JSON also catches a rewrite that changed only
        // spacing or key order.
        EXPECT_EQ(test::readFile(env.configPath()), text) << c.desc;
    }
    // The refusal names the member that is not allowed; for the first case that is "ssh_options".
    EXPECT_EQ(body(api.post("/api/machines", request(cases[0].body)))["error"],
              "the panel sets only a machine's name, ssh destination and account; \"ssh_options\" is set in "
              "config.json");
}

// Entries reached by a command or a folder are refused with 403 for both edit and removal. Several
// "was" entries here do not match the stored ones exactly (an empty ssh, or the folder path given
// as ssh), yet the test expects 403 and not the 409 of a stale list.
TEST_F(MachinesApiTest, MachinesReachedByACommandOrAFolderAreConfigJsonsAlone) {
    const std::string text = test::readFile(env.configPath());
    struct Case {
        const char* desc;
        Json body;
    };
    const Case cases[] = {
        {"a command machine edited into an ssh one",
         {{"action", "edit"}, {"was", entry("builder", "")}, {"machine", entry("builder", "ada@builder")}}},
        {"a command machine removed", {{"action", "remove"}, {"was", entry("builder", "")}}},
        {"a folder machine edited",
         {{"action", "edit"}, {"was", entry("nas", "")}, {"machine", entry("nas", "ada@nas")}}},
        {"a folder machine removed", {{"action", "remove"}, {"was", entry("nas", "/mnt/nas/pellux")}}},
    };
    for (const auto& c : cases) {
        const auto refused = api.post("/api/machines", request(c.body));
        EXPECT_EQ(refused.status, 403) << c.desc << ": " << refused.body;
        EXPECT_EQ(test::readFile(env.configPath()), text) << c.desc;
    }
    EXPECT_EQ(body(api.post("/api/machines", request(cases[1].body)))["error"],
              "Not saved: machine \"builder\" is not reached by ssh alone; change it in config.json");

    // The list says so too.
    const Json listed = body(api.get("/api/machines"))["machines"];
    // Row 1 is builder because row 0 is this machine. For a command machine the destination shown
    // is the first element of its command.
    EXPECT_EQ(listed[1]["kind"], "command");
    EXPECT_EQ(listed[1]["destination"], "devcontainer") << "the program, not its arguments";
    EXPECT_EQ(listed[1]["editable"], false);
    EXPECT_EQ(listed[3]["kind"], "folder");
    EXPECT_EQ(listed[3]["editable"], false);
}

// Entries that pass the shape checks but break a content rule get 422, and the body's error is the
// exact sentence shown. The file stays untouched.
TEST_F(MachinesApiTest, AnEntryTheDoctorWouldFaultIsRefusedWithItsSentence) {
    const std::string text = test::readFile(env.configPath());
    struct Case {
        const char* desc;
        Json body;
        const char* error;
    };
    // An "was" that matches the stored devbox exactly, so edits based on it get past the staleness
    // check and reach the content checks.
    const Json devbox = entry("devbox", "ada@devbox", "work");
    const Case cases[] = {
        {"a name with capitals and a blank",
         {{"action", "add"}, {"machine", entry("Dev Box", "ada@devbox")}},
         "machine \"Dev Box\": a machine's name is 1 to 32 of the letters a-z, the digits 0-9 and -"},
        {"no name",
         {{"action", "add"}, {"machine", entry("", "ada@x")}},
         "a machine: a machine's name is 1 to 32 of the letters a-z, the digits 0-9 and -"},
        {"a destination that is an option",
         {{"action", "add"}, {"machine", entry("laptop", "-oProxyCommand=touch /tmp/x")}},
         "machine \"laptop\": \"-oProxyCommand=touch /tmp/x\" is not an ssh destination such as user@host"},
        {"a destination with a blank",
         {{"action", "edit"}, {"was", devbox}, {"machine", entry("devbox", "ada@devbox ls")}},
         "machine \"devbox\": \"ada@devbox ls\" is not an ssh destination such as user@host"},
        {"no destination",
         {{"action", "add"}, {"machine", entry("laptop", "")}},
         "machine \"laptop\" needs exactly one of \"ssh\", \"command\" and \"folder\""},
        {"a name already taken",
         {{"action", "add"}, {"machine", entry("nas", "ada@nas")}},
         "another machine is already named \"nas\""},
        {"renamed onto an earlier entry",
         {{"action", "edit"}, {"was", devbox}, {"machine", entry("builder", "ada@devbox")}},
         "another machine is already named \"builder\""},
        {"an account over 64 characters",
         {{"action", "add"}, {"machine", entry("laptop", "ada@laptop", std::string(65, 'a'))}},
         "machine \"laptop\": \"account\" must be a profile name of at most 64 characters"},
    };
    // Loops over the cases; each must be refused and must leave the stored text as it was.
    for (const auto& c : cases) {
        const auto refused = api.post("/api/machines", request(c.body));
        EXPECT_EQ(refused.status, 422) << c.desc << ": " << refused.body;
        EXPECT_EQ(body(refused)["error"], c.error) << c.desc;
        EXPECT_EQ(test::readFile(env.configPath()), text) << c.desc;
    }
}

// The stored devbox is changed after the list was "shown". Edits and removals based on the old
// entry must get 409 with the sentence for their case, and nothing may be written.
TEST_F(MachinesApiTest, AnEditBasedOnAnOldListIsRefused) {
    const Json shown = entry("devbox", "ada@devbox", "work");
    // Changed by hand after the list was loaded.
    Json changed = kStored;
    changed["machines"][1]["ssh"] = "ada@devbox.lan";
    // The file is rewritten in compact form, so the expected text is read again on the next line
    // rather than reused from the fixture.
    test::writeFile(env.configPath(), changed.dump());
    const std::string text = test::readFile(env.configPath());
    struct Case {
        const char* desc;
        Json body;
        const char* error;
    };
    const Case cases[] = {
        {"an edit",
         {{"action", "edit"}, {"was", shown}, {"machine", entry("devbox", "ada@devbox", "home")}},
         "Not saved: machine \"devbox\" was changed (in another tab, or in config.json by hand) since the list was "
         "loaded"},
        {"a removal",
         {{"action", "remove"}, {"was", shown}},
         "Not saved: machine \"devbox\" was changed (in another tab, or in config.json by hand) since the list was "
         "loaded"},
        {"an entry gone",
         {{"action", "remove"}, {"was", entry("laptop", "ada@laptop")}},
         "Not saved: machine \"laptop\" was removed or renamed (in another tab, or in config.json by hand) since the "
         "list was loaded"},
    };
    for (const auto& c : cases) {
        const auto refused = api.post("/api/machines", request(c.body));
        EXPECT_EQ(refused.status, 409) << c.desc << ": " << refused.body;
        EXPECT_EQ(body(refused)["error"], c.error) << c.desc;
        EXPECT_EQ(test::readFile(env.configPath()), text) << c.desc;
    }
}

// Each unusable file must refuse an add without being overwritten. A file that cannot be parsed,
// is not an object, or has a machines member that is not a list gets 409; one that is too large
// gets 413.
TEST_F(MachinesApiTest, AFileThatCannotBeEditedIsLeftAlone) {
    struct Case {
        const char* desc;
        std::string file;
        int status;
    };
    const Case cases[] = {
        {"not JSON", "{ \"profile\": \"Ada\", ", 409},
        {"not an object", "[1, 2]", 409},
        {"machines not a list", R"({"machines": {"devbox": "ada@devbox"}})", 409},
        {"too large", R"({"notes":")" + std::string(Config::maxFileBytes, 'x') + R"("})", 413},
    };
    for (const auto& c : cases) {
        test::writeFile(env.configPath(), c.file);
        const auto refused =
            api.post("/api/machines", request({{"action", "add"}, {"machine", entry("laptop", "ada@laptop")}}));
        EXPECT_EQ(refused.status, c.status) << c.desc << ": " << refused.body;
        EXPECT_EQ(test::readFile(env.configPath()), c.file) << c.desc;
    }
}

// The settings endpoint must refuse any change whose path is the machines list or lies under it,
// whether the path uses an index or a name. The error is reported under that path and the file
// stays as it was.
TEST_F(MachinesApiTest, TheSettingsFormCannotChangeTheMachines) {
    const std::string text = test::readFile(env.configPath());
    // The path is taken by value as std::string, so both the lookup in errors and the stream
    // output use the same string.
    for (const std::string path : {"machines", "machines.1.command", "machines.1", "machines.devbox.ssh_options"}) {
        const Json changes = {{path, {{"was", nullptr}, {"value", Json::array({"sh", "-c", "id"})}}}};
        const auto refused = api.post("/api/settings", request({{"changes", changes}}));
        EXPECT_EQ(refused.status, 422) << path << ": " << refused.body;
        EXPECT_EQ(body(refused)["errors"][path], "Machines are changed on the Machines tab, one at a time") << path;
        EXPECT_EQ(test::readFile(env.configPath()), text) << path;
    }

    // A save of other settings keeps the list as written, even the parts
    // this version cannot read, also when it rewrites a group around a
    // wrong value (a wrong brightness makes the whole "display" unread).
    Json odd = kStored;
    // Makes the list unreadable in three ways: a number as an entry, ssh_options as a string, and
    // a bad brightness in "display". The settings save below must still write the machines array
    // back exactly as it was.
    odd["machines"].push_back(7);
    odd["machines"][1]["ssh_options"] = "-p 2222";
    odd["display"]["bright"] = "very";
    test::writeFile(env.configPath(), odd.dump());
    const auto saved = api.post("/api/settings", R"({"changes":{"display.theme":{"was":null,"value":"midnight"}}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(stored()["machines"], odd["machines"]);
}

// The Test button must probe the entry as stored in config.json, found only by the request's name.
// An entry that is missing or fails the doctor's checks gets an error without the probe being
// called.
TEST_F(MachinesApiTest, TheTestRunsTheProbeOnTheStoredEntry) {
    std::vector<MachineSettings> probed;
    std::optional<std::string> answer;
    // Records every machine handed to the probe and returns `answer`. An empty answer is read as
    // success and a string becomes the error.
    api.setMachineProbe([&](const MachineSettings& machine) {
        probed.push_back(machine);
        return answer;
    });
    // Whatever else the request holds, only its name counts.
    const std::string asked =
        request({{"name", "devbox"}, {"ssh", "-oProxyCommand=id"}, {"command", {"id"}}, {"ssh_options", {"-v"}}});
    const auto answers = api.post("/api/machine-test", asked);
    ASSERT_EQ(answers.status, 200) << answers.body;
    EXPECT_EQ(body(answers), (Json{{"ok", true}, {"result", "answers"}}));
    ASSERT_EQ(probed.size(), 1u);
    // The probed settings equal the stored devbox parsed by MachineSettings::fromJSON, including
    // its "-p 2222" options.
    EXPECT_EQ(probed[0], *MachineSettings::fromJSON(kStored["machines"][1]));

    answer = "ssh: connect to host devbox port 2222: Connection refused";
    EXPECT_EQ(body(api.post("/api/machine-test", asked)),
              (Json{{"ok", false}, {"error", "ssh: connect to host devbox port 2222: Connection refused"}}));

    // A command machine is tested with its own command.
    EXPECT_EQ(body(api.post("/api/machine-test", R"({"name":"builder"})"))["ok"], false);
    ASSERT_EQ(probed.size(), 3u);
    EXPECT_EQ(probed[2].command, (std::vector<std::string>{"devcontainer", "exec", "pellux-app", "--export-stream"}));

    // No entry, or one the doctor faults: the probe never runs.
    Json faulty = kStored;
    faulty["machines"].push_back(entry("broken", "-oProxyCommand=id"));
    test::writeFile(env.configPath(), faulty.dump());
    const auto unknown = api.post("/api/machine-test", R"({"name":"laptop"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(body(unknown)["error"], "no machine is named \"laptop\" in config.json");
    EXPECT_EQ(body(api.post("/api/machine-test", R"({"name":"broken"})"))["error"],
              "machine \"broken\": \"-oProxyCommand=id\" is not an ssh destination such as user@host");
    // A body without "name" gets 400, and the probe count stays at three across the three
    // refusals.
    EXPECT_EQ(api.post("/api/machine-test", R"({"machine":"devbox"})").status, 400);
    EXPECT_EQ(probed.size(), 3u);
}

// No probe was set on this fixture, so the test endpoint answers with this sentence instead.
TEST_F(MachinesApiTest, WithoutAProbeTheTestSaysSo) {
    EXPECT_EQ(body(api.post("/api/machine-test", R"({"name":"devbox"})")),
              (Json{{"ok", false}, {"error", "this run of Pellux cannot test machines"}}));
}

// Checks how the list merges the engine's last reported status into the rows from the file.
// Reports are matched to entries by name and kind and destination, and costs and tokens are added
// per machine across accounts.
TEST_F(MachinesApiTest, TheListJoinsTheFileWithTheEnginesState) {
    Bridge::Status status;
    MachineStatus here;
    here.name = "atlas";
    here.kind = "local";
    here.state = MachineStatus::State::local;
    MachineStatus devbox;
    devbox.name = "devbox";
    devbox.kind = "ssh";
    devbox.destination = "ada@devbox";
    devbox.account = "work";
    devbox.state = MachineStatus::State::offline;
    devbox.lastSeen = now - 120;
    devbox.error = "ssh: Could not resolve hostname devbox";
    devbox.clockOffset = -42.5;
    // A reason with a count of 0 is left out of the row, so only "line too long" appears.
    devbox.skipped = {{"line too long", 3}, {"invalid JSON", 0}};
    // A report about the folder machine's earlier place is out of date.
    MachineStatus nas;
    nas.name = "nas";
    nas.kind = "folder";
    nas.destination = "/mnt/old/pellux";
    nas.state = MachineStatus::State::online;
    status.machines = {here, devbox, nas};

    Account claude;
    claude.id = "claude:ada";
    claude.todayCost = 5;
    claude.todayTokens = 900;
    // Each split entry starts with a machine name, a cost and a token count; the empty name is
    // this machine. This machine's row gets 2.0 from here and devbox gets 3.0 and 500 tokens.
    claude.machines = {{"", 2.0, 400, 1, 0}, {"devbox", 3.0, 500, 2, 1}};
    // Has no split, so all of its 50 tokens go to this machine: 400 + 50 = 450 on row 0.
    Account codex; // no split: all of it this machine's
    codex.id = "codex:ada";
    codex.todayTokens = 50;
    Account work;
    work.id = "claude:work";
    work.todayCost = 1.25;
    // Adds 1.25 to devbox's cost, making 3.0 + 1.25 = 4.25. Its tokens are unknown, so devbox's
    // tokens stay 500.
    work.machines = {{"devbox", 1.25, std::nullopt, 1, 1}};
    status.accounts = {claude, codex, work};
    api.observe(status);

    Json faulty = kStored;
    // A name with a capital letter fails the doctor's check, so this row shows "invalid" with the
    // doctor's sentence as its error.
    faulty["machines"].push_back(entry("Broken", "ada@broken"));
    test::writeFile(env.configPath(), faulty.dump());
    const Json rows = body(api.get("/api/machines"))["machines"];
    // Five rows: atlas from the report, then builder, devbox and nas from the file, and the faulty
    // entry last.
    ASSERT_EQ(rows.size(), 5u);

    EXPECT_EQ(rows[0]["name"], "atlas");
    EXPECT_EQ(rows[0]["kind"], "local");
    EXPECT_EQ(rows[0]["stateText"], "this machine");
    EXPECT_EQ(rows[0]["todayCost"], 2.0);
    EXPECT_EQ(rows[0]["todayTokens"], 450) << "its part of the split account and the whole of the other";

    const Json& box = rows[2];
    EXPECT_EQ(box["name"], "devbox");
    EXPECT_EQ(box["destination"], "ada@devbox");
    EXPECT_EQ(box["account"], "work");
    EXPECT_EQ(box["editable"], true);
    EXPECT_EQ(box["state"], "offline");
    EXPECT_EQ(box["stateText"], "offline");
    EXPECT_EQ(box["lastSeen"], now - 120);
    EXPECT_EQ(box["error"], "ssh: Could not resolve hostname devbox");
    EXPECT_EQ(box["clockOffset"], -42.5);
    EXPECT_EQ(box["skipped"], (Json{{"line too long", 3}}));
    EXPECT_EQ(box["todayCost"], 4.25);
    EXPECT_EQ(box["todayTokens"], 500);

    EXPECT_TRUE(rows[1]["state"].is_null()) << "the command machine is not reported yet";
    EXPECT_EQ(rows[1]["stateText"], "not started");
    EXPECT_TRUE(rows[1]["todayCost"].is_null());
    EXPECT_TRUE(rows[3]["state"].is_null()) << rows[3].dump();
    EXPECT_EQ(rows[4]["state"], "invalid");
    EXPECT_EQ(rows[4]["error"],
              "machine \"Broken\": a machine's name is 1 to 32 of the letters a-z, the digits 0-9 and -");
}

} // namespace
} // namespace pellux

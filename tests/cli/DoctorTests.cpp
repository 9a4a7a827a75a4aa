/*
 * Calls Doctor::run directly against an Env rooted in a temporary directory. Each test injects
 * Probes in place of the machine's serial ports, port access, running app, connected display,
 * panel address and remote machines, and collects every emitted line through a callback. Tests set
 * up state by writing session records, Claude Code's settings and config.json, then compare the
 * exact report lines and the returned problem count. The report runs in a fixed order: header,
 * hook, an optional metrics section, usage data, device, app, an optional machines section, and a
 * closing summary line.
 */
#include "Doctor.hpp"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "claude/ClaudeSetup.hpp"
#include "foundation/Clock.hpp"
#include "foundation/JSONFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/LocalCalendar.hpp"
#include "insight/CostLedger.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

// The hook counts as installed only when the settings' command is exactly this path followed by "
// statusline".
const std::string cli = "/opt/tools/pellux";

class DoctorTest : public ::testing::Test {
protected:
    // With TZ pinned, localDay and the "updated N min ago" text do not depend on the test
    // machine's zone.
    void SetUp() override { vars.set("TZ", "UTC"); }

    std::vector<std::string> report(int expectedProblems) {
        std::vector<std::string> lines;
        // The callback gets one line at a time, in report order. The returned value is the number
        // of lines marked as problems.
        const int problems =
            Doctor::run(cli, env, now, probes, [&](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(problems, expectedProblems);
        return lines;
    }

    void record(const std::string& id, const Json& fields) {
        // The session_id is set after the caller's fields, so it always matches the file name,
        // even if the fields held another id.
        Json r = fields;
        r["session_id"] = id;
        test::writeFile(env.sessionsDir() / (id + ".json"), r.dump());
    }

    test::ScopedEnv vars;
    test::TempDir dir;
    // Nothing creates these directories, so FreshMachine can check that the doctor itself created
    // none.
    Env env{dir / "home", dir / "claude", dir / "codex"};
    double now = currentTime();
    // The default probes find no serial ports and report the app as not running. Tests replace
    // single members of this object as they need.
    Doctor::Probes probes{[] { return std::vector<std::string>{}; }, [] { return false; }};
};

TEST_F(DoctorTest, FreshMachine) {
    EXPECT_EQ(report(4), (std::vector<std::string>{
                             "pellux 0.2.0 (/opt/tools/pellux)",
                             "Claude Code hook:",
                             "  XX  status line hook not installed"
                             " (run pellux-app --install-hook, or install it in the control panel at "
                             "http://127.0.0.1:8788/)",
                             "Usage data from Claude Code:",
                             "  XX  no sessions recorded yet: send a message in Claude Code after installing the hook",
                             "Device on USB:",
                             "  XX  no ESP32 USB serial port: check the cable carries data",
                             "Pellux app:",
                             "  XX  not running: start pellux-app"
                             " (it serves the control panel at http://127.0.0.1:8788/)",
                             "4 problem(s).",
                         }));
    EXPECT_FALSE(std::filesystem::exists(env.home)) << "the doctor writes nothing";
}

TEST_F(DoctorTest, HookStates) {
    struct Case {
        const char* desc;
        std::string settings;
        std::string line;
    };
    // Settings that parse but are not an object, such as an array, get the same "not valid JSON"
    // line as a syntax error. A hook pointing at another binary is shown with its command. Index 2
    // is the line under the "Claude Code hook:" heading.
    const Case cases[] = {
        {"array settings", "[1,2]", "  XX  " + env.claudeSettingsPath().string() + " is not valid JSON"},
        {"invalid settings", "{ nope", "  XX  " + env.claudeSettingsPath().string() + " is not valid JSON"},
        {"installed", R"({"statusLine":{"type":"command","command":"/opt/tools/pellux statusline"}})",
         "  ok  status line hook installed in " + env.claudeSettingsPath().string()},
        {"outdated", R"({"statusLine":{"type":"command","command":"/old/pellux statusline"}})",
         "  XX  hook points elsewhere: /old/pellux statusline"
         " (repair: pellux-app --install-hook, or the control panel at http://127.0.0.1:8788/)"},
    };
    for (const auto& c : cases) {
        test::writeFile(env.claudeSettingsPath(), c.settings);
        std::vector<std::string> lines;
        Doctor::run(cli, env, now, probes, [&](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(lines.at(2), c.line) << c.desc;
    }
}

TEST_F(DoctorTest, TelemetryInClaudeCodesSettings) {
    const std::string hook = R"("statusLine":{"type":"command","command":"/opt/tools/pellux statusline"})";
    // The process's own variables are not what Claude Code reads.
    vars.set("OTEL_EXPORTER_OTLP_PROTOCOL", "grpc");
    struct Case {
        const char* desc;
        bool receiver;
        std::string env;
        std::vector<std::string> lines; ///< between the hook's line and the usage heading
        int problems;                   ///< besides the sessions, the port and the app
    };
    // The metrics section appears only when the receiver is on and the settings name an OTEL
    // variable. gRPC counts as a problem. An endpoint override is a ".." note, which is not
    // counted.
    const Case cases[] = {
        {"no telemetry variables", true, "{}", {}, 0},
        {"receiver off", false, R"({"OTEL_EXPORTER_OTLP_PROTOCOL":"grpc"})", {}, 0},
        {"gRPC",
         true,
         R"({"OTEL_METRICS_EXPORTER":"otlp","OTEL_EXPORTER_OTLP_PROTOCOL":"grpc"})",
         {"Claude Code's metrics:",
          "  XX  OTEL_EXPORTER_OTLP_PROTOCOL=grpc: Pellux does not serve gRPC; set "
          "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf"},
         1},
        {"protobuf through a Collector",
         true,
         R"({"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL":"http/protobuf","OTEL_EXPORTER_OTLP_ENDPOINT":"http://otel:4318"})",
         {"Claude Code's metrics:",
          "  ok  OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf: Pellux's receiver takes it, gzip-compressed or not",
          "  ..  OTEL_EXPORTER_OTLP_ENDPOINT=http://otel:4318 sends the metrics elsewhere: Pellux receives nothing "
          "unless a Collector there passes them on to http://127.0.0.1:4319/v1/metrics (see \"Behind an "
          "OpenTelemetry Collector\" in Pellux's README)"},
         0},
    };
    for (const auto& c : cases) {
        Config config;
        // The port given here, 4319, is the one the Collector advice line names.
        config.otel = {c.receiver, 4319};
        config.save(env);
        test::writeFile(env.claudeSettingsPath(), "{" + hook + R"(,"env":)" + c.env + "}");
        std::vector<std::string> lines;
        const int problems =
            Doctor::run(cli, env, now, probes, [&](const std::string& line) { lines.push_back(line); });
        // The hook is installed here, so the other 3 problems are always sessions, port and app.
        EXPECT_EQ(problems, c.problems + 3) << c.desc;
        const auto usage = std::find(lines.begin(), lines.end(), "Usage data from Claude Code:");
        ASSERT_NE(usage, lines.end()) << c.desc;
        // Indices 0 to 2 are the header, the hook heading and the hook line, so anything from 3 up
        // to the usage heading is the metrics section.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, usage), c.lines) << c.desc;
    }
}

TEST_F(DoctorTest, LatestLimitsAreReported) {
    // The record with the latest limits_at wins. The "newer" record, 59.9 minutes old, beats
    // "older" at 7200 s, and "none" is skipped for lack of limits. five_hour is listed before
    // seven_day whatever the stored order, and "other" is dropped. 12.5 rounds to 13% and 12.4 to
    // 12%. 59.9 minutes shows as 59, so minutes are cut down, not rounded. A missing project
    // prints "?".
    record("older", {{"limits_at", now - 7200}, {"limits", {{"five_hour", {{"pct", 90}}}}}, {"project", "old"}});
    record("newer", {{"limits_at", now - 59.9 * 60},
                     {"limits", {{"seven_day", {{"pct", 12.4}}}, {"five_hour", {{"pct", 12.5}}}, {"other", {{"x", 1}}}}}});
    record("none", {{"rl", true}});
    const auto lines = report(3); // hook, port and app
    EXPECT_EQ(lines.at(4), "  ok  limits five_hour 13%, seven_day 12% (updated 59 min ago, project ?)");
}

TEST_F(DoctorTest, SessionsWithoutLimits) {
    // One session with rl false marks the user as usage-billed, which counts as ok. The session
    // count still includes "b", which has no fields. With "a" removed, a lone session without
    // limits becomes a problem.
    record("a", {{"rl", false}, {"version", "2.1.80"}, {"replies", 2}});
    record("b", Json::object());
    EXPECT_EQ(report(3).at(4), "  ok  usage-billed (API key, Bedrock or Vertex): 2 session(s), spend only, no plan limits");

    std::filesystem::remove(env.sessionsDir() / "a.json");
    EXPECT_EQ(report(4).at(4), "  XX  1 session(s) seen but no rate limits yet: Pro/Max plans report them after the "
                               "first reply of a session (Claude Code 2.1.80 or later)");
}

TEST_F(DoctorTest, MonthlySpendAndAllGood) {
    // Everything passes here, so the summary reads "All good." rather than a count. The API spend
    // of 2.5 is shown with cents as $2.50, while the plan value of 123.4 is shown in whole dollars
    // as $123. The spend line is a ".." note and is not counted.
    ClaudeSetup::install(env, cli, false, 4318);
    record("s", {{"limits_at", now - 60}, {"limits", {{"five_hour", {{"pct", 37.0}}}}}, {"project", "app"}});
    CostLedger ledger(env.costDaysPath());
    ledger.update({{localDay(now), {{"api", 2.5}, {"sub", 123.4}}}}, std::nullopt, now);
    probes.ports = [] { return std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}; };
    probes.appRunning = [] { return true; };
    EXPECT_EQ(report(0), (std::vector<std::string>{
                             "pellux 0.2.0 (/opt/tools/pellux)",
                             "Claude Code hook:",
                             "  ok  status line hook installed in " + env.claudeSettingsPath().string(),
                             "Usage data from Claude Code:",
                             "  ok  limits five_hour 37% (updated 1 min ago, project app)",
                             "  ..  this month: API $2.50, plan (API value) $123 (Claude Code's estimate, not an invoice)",
                             "Device on USB:",
                             "  ok  ESP32 USB serial port(s): /dev/ttyACM0, /dev/ttyUSB0",
                             "Pellux app:",
                             "  ok  running (log: " + env.logPath().string() + ")",
                             "All good.",
                         }));
}

TEST_F(DoctorTest, SaysWhyAPortCannotBeUsed) {
    using PortAccess::Obstacles;
    const std::string rule = "install Pellux's udev rule (dist/60-pellux.rules, access for the logged-in user; "
                             "plug the board in again after)";
    struct Case {
        const char* desc;
        Obstacles obstacles;
        std::vector<std::string> lines; // under the port line
    };
    // The Obstacles fields are given by position. First comes whether the port is shut to this
    // user, then the device's group, then whether that group may write, then whether the group was
    // joined since login, and last the processes holding the port. Joining the group is offered
    // only when that group may write and is not root. Holders named "Pellux" are left out. A shut
    // port that is also held gets a single line, joined with "; ".
    const Case cases[] = {
        {"usable", {false, "dialout", true}, {}},
        {"held by the app itself", {false, "dialout", true, false, {{4321, "Pellux"}}}, {}},
        {"not in dialout", {true, "dialout", true},
         {"  XX  /dev/ttyUSB0: you may not read and write it: " + rule +
          ", or join its group with `sudo usermod -aG dialout $USER` and log out and in"}},
        {"another group", {true, "uucp", true},
         {"  XX  /dev/ttyUSB0: you may not read and write it: " + rule +
          ", or join its group with `sudo usermod -aG uucp $USER` and log out and in"}},
        {"the group may not write", {true, "dialout", false}, {"  XX  /dev/ttyUSB0: you may not read and write it: " + rule}},
        {"root's group is no remedy", {true, "root", true}, {"  XX  /dev/ttyUSB0: you may not read and write it: " + rule}},
        {"joined since login", {true, "dialout", true, true},
         {"  XX  /dev/ttyUSB0: you may not read and write it in this session: you joined its group dialout since you "
          "logged in; log out and in"}},
        {"held", {false, "dialout", true, false, {{640, "ModemManager"}, {812, "brltty"}, {4321, "Pellux"}}},
         {"  XX  /dev/ttyUSB0: held by ModemManager (pid 640), brltty (pid 812); the display needs the port to "
          "itself"}},
        {"shut and held", {true, "dialout", false, false, {{812, "brltty"}}},
         {"  XX  /dev/ttyUSB0: you may not read and write it: " + rule +
          "; held by brltty (pid 812); the display needs the port to itself"}},
    };
    probes.ports = [] { return std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}; };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        probes.portAccess = [&](const std::string& port) {
            asked.push_back(port);
            // Only ttyUSB0 has obstacles, but the recorded list shows the probe is still asked
            // about every port, in the order found.
            return port == "/dev/ttyUSB0" ? c.obstacles : Obstacles{};
        };
        std::vector<std::string> lines;
        const int problems =
            Doctor::run(cli, env, now, probes, [&](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(asked, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"})) << c.desc;
        // Each obstacle line is one more problem on top of the hook, sessions and app.
        EXPECT_EQ(problems, 3 + static_cast<int>(c.lines.size())) << c.desc << ": hook, sessions, app and the port";
        const auto port = std::find(lines.begin(), lines.end(), "  ok  ESP32 USB serial port(s): /dev/ttyACM0, /dev/ttyUSB0");
        ASSERT_NE(port, lines.end()) << c.desc;
        const auto app = std::find(port, lines.end(), "Pellux app:");
        EXPECT_EQ(std::vector<std::string>(port + 1, app), c.lines) << c.desc;
    }
}

TEST_F(DoctorTest, TheDisplayInUseAndTheChosenPortComeBeforeTheCandidates) {
    test::writeFile(dir / "notes.txt", "my notes\n");
    struct Case {
        const char* desc;
        std::string serialPort; ///< config.json's serial_port ("" leaves the file out)
        std::optional<std::pair<std::string, std::string>> connected;
        std::string line;       ///< the line under "Device on USB:"
    };
    // A connected display is reported first, with its name quoted when it has one. Otherwise a
    // chosen serial_port is checked: a regular file is rejected, a missing path is a problem, and
    // an existing terminal device passes. "auto" falls back to scanning for candidates. In every
    // case exactly one line follows the heading.
    const Case cases[] = {
        {"the engine talks to the virtual display", "", std::make_pair("/dev/pts/7", "desk"),
         "  ok  display \"desk\" connected on /dev/pts/7"},
        {"the engine talks to the port the user chose", "/dev/pts/7", std::make_pair("/dev/pts/7", ""),
         "  ok  display connected on /dev/pts/7"},
        {"a chosen port that is a file", (dir / "notes.txt").string(), std::nullopt,
         "  XX  " + (dir / "notes.txt").string() +
             " is not a serial port (serial_port in config.json): set it to auto or to the board's device, such as "
             "/dev/ttyUSB0"},
        {"a chosen port that is missing", "/dev/ttyUSB9", std::nullopt,
         "  XX  /dev/ttyUSB9 (serial_port in config.json) does not exist: plug the board in, or set serial_port to "
         "auto"},
        {"a chosen port that is a terminal", "/dev/tty", std::nullopt,
         "  ok  serial port /dev/tty (serial_port in config.json)"},
        {"auto with no candidates", "auto", std::nullopt, "  XX  no ESP32 USB serial port: check the cable carries data"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(env.configPath());
        if (!c.serialPort.empty()) test::writeFile(env.configPath(), Json{{"serial_port", c.serialPort}}.dump());
        probes.connectedDisplay = c.connected;
        // rfind at position 0 is a prefix test. An ok device line leaves 3 problems, and any other
        // line adds a fourth.
        const auto lines = report(c.line.rfind("  ok", 0) == 0 ? 3 : 4);
        const auto device = std::find(lines.begin(), lines.end(), "Device on USB:");
        ASSERT_NE(device, lines.end()) << c.desc;
        ASSERT_NE(device + 1, lines.end()) << c.desc;
        EXPECT_EQ(*(device + 1), c.line) << c.desc;
        EXPECT_EQ(*(device + 2), "Pellux app:") << c.desc << ": one line for the device";
    }
}

TEST_F(DoctorTest, RemediesNameThePanelWhereItRuns) {
    // The panel address from the probe replaces the default in every remedy. The loop below checks
    // that no line still carries the default port.
    probes.panelUrl = "http://127.0.0.1:9911/";
    const auto lines = report(4);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  XX  status line hook not installed (run pellux-app --install-hook, or install it in the "
                        "control panel at http://127.0.0.1:9911/)"),
              lines.end());
    for (const auto& line : lines) EXPECT_EQ(line.find("8788"), std::string::npos) << line;
}

// The lines under "Machines:", up to the summary line; nothing without the heading.
std::optional<std::vector<std::string>> machineLines(const std::vector<std::string>& lines) {
    const auto heading = std::find(lines.begin(), lines.end(), "Machines:");
    if (heading == lines.end()) return std::nullopt;
    // This stops before the last line, the summary. It relies on Machines being the last section
    // before that line.
    return std::vector<std::string>(heading + 1, lines.end() - 1);
}

// The first four entries are usable: ssh, ssh with options, command and folder. Next come a name
// with a capital and a space, an entry with both ssh and folder, a second "laptop" (the first one
// keeps the name), and a non-object, which is neither listed nor counted.
const Json fleetSettings = Json::parse(R"({"machines": [
    {"name": "laptop", "ssh": "juno@laptop.lan", "account": "work"},
    {"name": "build", "ssh": "ci@build.example.org", "ssh_options": ["-p", "2222"]},
    {"name": "box", "command": ["devcontainer", "exec", "pellux-app", "--export-stream"]},
    {"name": "nas", "folder": "/mnt/nas/pellux"},
    {"name": "Bad Name", "ssh": "x@y"},
    {"name": "two-ways", "ssh": "x@y", "folder": "/srv/p"},
    {"name": "laptop", "folder": "/srv/laptop"},
    "not an entry"
]})");

TEST_F(DoctorTest, EachMachineAndWhetherItAnswers) {
    test::writeFile(env.configPath(), fleetSettings.dump());
    std::vector<std::string> asked;
    // The probe returns nullopt when the machine answers, and an error text otherwise. That text
    // is appended to the machine's "does not answer" line.
    probes.machine = [&](const MachineSettings& machine) -> std::optional<std::string> {
        asked.push_back(machine.name);
        if (machine.name == "build") return "ssh: connect to host build.example.org port 2222: Connection refused";
        return std::nullopt;
    };
    // A command entry is shown by its first word only, and a folder entry by its path as written.
    const auto lines = report(4 + 4); // hook, sessions, port and app; a machine silent and three entries unusable
    EXPECT_EQ(machineLines(lines),
              (std::vector<std::string>{
                  "  ok  laptop: ssh juno@laptop.lan answers",
                  "  XX  build: ssh ci@build.example.org does not answer: ssh: connect to host build.example.org port "
                  "2222: Connection refused",
                  "  ok  box: command devcontainer answers",
                  "  ok  nas: folder /mnt/nas/pellux answers",
                  "  XX  machine \"Bad Name\": a machine's name is 1 to 32 of the letters a-z, the digits 0-9 and - "
                  "(machines in config.json)",
                  "  XX  machine \"two-ways\" needs exactly one of \"ssh\", \"command\" and \"folder\" (machines in "
                  "config.json)",
                  "  XX  another machine is already named \"laptop\" (machines in config.json)",
              }));
    EXPECT_EQ(asked, (std::vector<std::string>{"laptop", "build", "box", "nas"})) << "only usable entries are tried";
    EXPECT_EQ(lines.back(), "8 problem(s).");
}

TEST_F(DoctorTest, MachinesAreNotCheckedWithoutAProbe) {
    test::writeFile(env.configPath(), Json{{"machines", {{{"name", "laptop"}, {"ssh", "juno@laptop.lan"}},
                                                         {{"name", "nas"}, {"folder", "~/nas/pellux"}}}}}
                                          .dump());
    // The command line's own doctor runs each machine once; without a probe
    // (a doctor that cannot reach machines) they are listed unchecked.
    const auto standard = Doctor::standardProbes().machine;
    ASSERT_TRUE(standard);
    MachineSettings absent;
    absent.name = "nas";
    absent.folder = (env.home / "no-such-folder").string();
    EXPECT_TRUE(standard(absent).has_value()) << "a folder that is not there does not answer";
    EXPECT_EQ(machineLines(report(4)), (std::vector<std::string>{
                                           "  ..  laptop: ssh juno@laptop.lan (not checked)",
                                           "  ..  nas: folder ~/nas/pellux (not checked)",
                                       }))
        << "not checked is no problem";
}

TEST_F(DoctorTest, NoMachinesNoSection) {
    bool asked = false;
    probes.machine = [&](const MachineSettings&) -> std::optional<std::string> {
        asked = true;
        return std::nullopt;
    };
    // The cases are no config file, an empty array, and "machines" given as an object rather than
    // an array. None of them prints a heading or calls the probe, so the app line stays just
    // before the summary.
    for (const char* settings : {"", R"({"machines": []})", R"({"machines": {"name": "x"}})"}) {
        std::filesystem::remove(env.configPath());
        if (settings[0] != '\0') test::writeFile(env.configPath(), settings);
        const auto lines = report(4);
        EXPECT_EQ(machineLines(lines), std::nullopt) << settings;
        EXPECT_EQ(lines.end()[-2], "  XX  not running: start pellux-app (it serves the control panel at "
                                   "http://127.0.0.1:8788/)")
            << settings;
    }
    EXPECT_FALSE(asked);
}

TEST_F(DoctorTest, AppCheckHonoursTheSkipVariable) {
    // The skip variable is set after the probes are built, so appRunning must read it on each
    // call. "1" skips the check and an empty value does not.
    const auto standard = Doctor::standardProbes();
    vars.set("PELLUX_SKIP_APP_CHECK", "1");
    EXPECT_TRUE(standard.appRunning());
    vars.set("PELLUX_SKIP_APP_CHECK", "");
    EXPECT_FALSE(standard.appRunning()) << "empty does not skip, and no process named Pellux runs here";
}

TEST(DoctorPath, ExecutablePathIsAbsoluteAndResolved) {
    // The relative name passed in is not used for the result. The path comes from resolving
    // /proc/self/exe, the running process's own executable.
    const std::string path = Doctor::executablePath("relative/name");
    EXPECT_TRUE(path.starts_with("/")) << path;
    EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
}

} // namespace
} // namespace pellux

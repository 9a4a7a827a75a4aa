/*
 * Tests TelemetrySettings::check, which takes a Claude Code settings "env" object and a receiver
 * port and returns Findings, each naming one OTEL variable with its value, a verdict (works, fails
 * or note) and one line of text. A table of hand-picked environments compares the whole returned
 * vector, including for the variables ClaudeSetup::otelEnv writes. A second test walks every mix
 * of exporter, protocol and endpoint values and checks that no variable gets more than one
 * finding. A last test checks that checkSettings pulls "env" out of a full settings document.
 */
#include "claude/TelemetrySettings.hpp"

#include <map>

#include <gtest/gtest.h>

#include "claude/ClaudeSetup.hpp"

namespace pellux {
namespace {

using TelemetrySettings::Finding;
using Verdict = Finding::Verdict;

// Receiver port for the combination and settings tests; Case carries its own default of the same
// value so only the moved-receiver cases need to state 4319.
constexpr int port = 4318;
// Appended to every expected note about an endpoint that sends metrics elsewhere, so those
// expected texts end with this exact suffix.
const std::string collectorTail = " (see \"Behind an OpenTelemetry Collector\" in Pellux's README)";

// Flattens findings into "variable:verdict" pairs, e.g. "OTEL_EXPORTER_OTLP_PROTOCOL:fails", so a
// test can search for one pair with find and failures print compactly; no findings give an empty
// string.
std::string verdicts(const std::vector<Finding>& findings) {
    std::string text;
    for (const auto& f : findings)
        text += (text.empty() ? "" : " ") + f.variable + ":" + std::string(TelemetrySettings::verdictName(f.verdict));
    return text;
}

// EXPECT_EQ compares whole Finding vectors, so each case fixes which variables appear, in what
// order, with what normalised value, verdict and exact text.
TEST(TelemetrySettings, OneLinePerSetting) {
    struct Case {
        const char* desc;
        Json env;
        std::vector<Finding> expected;
        // Port Pellux listens on for this case; with 4319 the same 4318 endpoint turns from works
        // into a note, and a missing endpoint turns into fails.
        int port = 4318;
    };
    // Rules the cases pin down: a metrics-specific variable overrides the general one and only the
    // winner is reported; values are trimmed (" http/protobuf " is reported as "http/protobuf");
    // "GRPC" is rejected like "grpc"; blank, non-string and null values count as unset; a
    // non-object env, or an exporter list with no protocol or endpoint, yields nothing.
    const Case cases[] = {
        {"nothing set", Json::object(), {}},
        {"not an object", Json::array({"OTEL_METRICS_EXPORTER"}), {}},
        {"what the installer writes", [] {
             Json env = Json::object();
             // Each key and value from otelEnv(port) becomes one member of the JSON object.
             for (const auto& [k, v] : ClaudeSetup::otelEnv(port)) env[k] = v;
             return env;
         }(),
         {{"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/json", Verdict::works,
           "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/json: Pellux's receiver takes it, gzip-compressed or not"},
          {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4318/v1/metrics", Verdict::works,
           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:4318/v1/metrics: Pellux's receiver"}}},
        {"gRPC to the default endpoint", {{"OTEL_METRICS_EXPORTER", "otlp"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc", Verdict::fails,
           "OTEL_EXPORTER_OTLP_PROTOCOL=grpc: Pellux does not serve gRPC; set "
           "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf"}}},
        {"gRPC at the receiver's port",
         {{"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "GRPC"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://localhost:4318"}},
         {{"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "GRPC", Verdict::fails,
           "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=GRPC: Pellux does not serve gRPC; set "
           "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf"},
          {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://localhost:4318", Verdict::works,
           "OTEL_EXPORTER_OTLP_ENDPOINT=http://localhost:4318: Pellux's receiver"}}},
        {"the metrics protocol wins over the general one",
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", " http/protobuf "}},
         {{"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf", Verdict::works,
           "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf: Pellux's receiver takes it, gzip-compressed or not"}}},
        {"an unknown protocol", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/xml"}},
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/xml", Verdict::fails,
           "OTEL_EXPORTER_OTLP_PROTOCOL=http/xml is not an OTLP protocol Pellux takes (http/protobuf or http/json); "
           "set OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf"}}},
        {"gRPC to a Collector",
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector.lan:4317"}},
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc", Verdict::note,
           "OTEL_EXPORTER_OTLP_PROTOCOL=grpc: fine toward a Collector, but Pellux does not serve gRPC: the Collector "
           "must pass the metrics on to Pellux with its otlphttp exporter"},
          {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector.lan:4317", Verdict::note,
           "OTEL_EXPORTER_OTLP_ENDPOINT=http://collector.lan:4317 sends the metrics elsewhere: Pellux receives "
           "nothing unless a Collector there passes them on to http://127.0.0.1:4318/v1/metrics" +
               collectorTail}}},
        {"the metrics endpoint wins over the general one",
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"},
          {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "https://otlp.vendor.example/v1/metrics"}},
         {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "https://otlp.vendor.example/v1/metrics", Verdict::note,
           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=https://otlp.vendor.example/v1/metrics sends the metrics "
           "elsewhere: Pellux receives nothing unless a Collector there passes them on to "
           "http://127.0.0.1:4318/v1/metrics" +
               collectorTail}}},
        {"another port on this machine",
         {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4318/v1/metrics"}},
         {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4318/v1/metrics", Verdict::note,
           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:4318/v1/metrics sends the metrics elsewhere: "
           "Pellux receives nothing unless a Collector there passes them on to http://127.0.0.1:4319/v1/metrics" +
               collectorTail}},
         4319},
        {"the metrics endpoint is used as it is, without /v1/metrics added",
         {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4318"}},
         {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:4318", Verdict::fails,
           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:4318: Claude Code posts the metrics to this "
           "address as it is, and Pellux takes them only at /v1/metrics; set "
           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:4318/v1/metrics"}}},
        {"HTTPS to the receiver", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://localhost:4318/"}},
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://localhost:4318/", Verdict::fails,
           "OTEL_EXPORTER_OTLP_ENDPOINT=https://localhost:4318/: Pellux's receiver speaks plain HTTP, not HTTPS; set "
           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:4318/v1/metrics"}}},
        {"not an address", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "127.0.0.1:4318"}},
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "127.0.0.1:4318", Verdict::fails,
           "OTEL_EXPORTER_OTLP_ENDPOINT=127.0.0.1:4318 is not an http:// address; set "
           "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:4318/v1/metrics"}}},
        {"OTLP/HTTP without an endpoint reaches the default port",
         {{"OTEL_METRICS_EXPORTER", "otlp"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
         {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json", Verdict::works,
           "OTEL_EXPORTER_OTLP_PROTOCOL=http/json: Pellux's receiver takes it, gzip-compressed or not"},
          {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "", Verdict::works,
           "no OTLP endpoint set: Claude Code sends to http://localhost:4318/v1/metrics, Pellux's receiver"}}},
        {"OTLP/HTTP without an endpoint misses a moved receiver",
         {{"OTEL_METRICS_EXPORTER", "console,otlp"}, {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf"}},
         {{"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf", Verdict::works,
           "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL=http/protobuf: Pellux's receiver takes it, gzip-compressed or not"},
          {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "", Verdict::fails,
           "no OTLP endpoint set: Claude Code sends to http://localhost:4318/v1/metrics, but Pellux listens on port "
           "4319; set OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=http://127.0.0.1:4319/v1/metrics"}},
         4319},
        {"no protocol and no endpoint: nothing certain to say", {{"OTEL_METRICS_EXPORTER", "otlp"}}, {}},
        {"an exporter list without otlp", {{"OTEL_METRICS_EXPORTER", "prometheus"}},
         {{"OTEL_METRICS_EXPORTER", "prometheus", Verdict::fails,
           "OTEL_METRICS_EXPORTER=prometheus: Claude Code sends no OTLP metrics, so Pellux receives none; add otlp "
           "(OTEL_METRICS_EXPORTER=otlp,prometheus)"}}},
        {"no exporter at all", {{"OTEL_METRICS_EXPORTER", "none"}},
         {{"OTEL_METRICS_EXPORTER", "none", Verdict::fails,
           "OTEL_METRICS_EXPORTER=none: Claude Code sends no OTLP metrics, so Pellux receives none; add otlp "
           "(OTEL_METRICS_EXPORTER=otlp)"}}},
        {"empty and non-text values are unset",
         {{"OTEL_METRICS_EXPORTER", "  "}, {"OTEL_EXPORTER_OTLP_PROTOCOL", 4}, {"OTEL_EXPORTER_OTLP_ENDPOINT", nullptr}},
         {}},
    };
    // The case description is streamed into the failure message so a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(TelemetrySettings::check(c.env, c.port), c.expected) << c.desc;
}

// Walks 3 × 4 × 3 = 36 environments, where a null entry means the variable is left out entirely.
TEST(TelemetrySettings, EveryCombinationGivesAtMostOneLineEach) {
    // Whatever the mix, the user reads one line about the exporter list,
    // one about the protocol and one about the address.
    const Json exporters[] = {nullptr, "otlp", "prometheus"};
    // Only the general protocol variable is varied here, so the metrics-protocol override is not
    // exercised by this test.
    const Json protocols[] = {nullptr, "grpc", "http/protobuf", "http/json"};
    // The second endpoint is the installer's address at the default port; the third is an HTTPS
    // address on another host.
    const Json endpoints[] = {nullptr, "http://127.0.0.1:4318/v1/metrics", "https://vendor.example"};
    for (const auto& exporter : exporters)
        for (const auto& protocol : protocols)
            for (const auto& endpoint : endpoints) {
                // A fresh object each pass, so no variable leaks from one combination into the
                // next.
                Json env = Json::object();
                if (!exporter.is_null()) env["OTEL_METRICS_EXPORTER"] = exporter;
                if (!protocol.is_null()) env["OTEL_EXPORTER_OTLP_PROTOCOL"] = protocol;
                if (!endpoint.is_null()) env["OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"] = endpoint;
                // Checked against port 4318, so the second endpoint always points at Pellux
                // itself.
                const auto findings = TelemetrySettings::check(env, port);
                // Counts findings per variable name; a variable with no finding is allowed, only a
                // repeat fails the check below.
                std::map<std::string, int> perVariable;
                for (const auto& f : findings) {
                    ++perVariable[f.variable];
                    // Every finding text must fit on one line; the env dump identifies the failing
                    // combination.
                    EXPECT_EQ(f.text.find('\n'), std::string::npos) << env.dump();
                }
                // Each variable seen must have exactly one finding.
                for (const auto& [variable, n] : perVariable) EXPECT_EQ(n, 1) << variable << " in " << env.dump();
                // gRPC is never called fine when the metrics go to Pellux itself.
                if (protocol == "grpc" && endpoint == "http://127.0.0.1:4318/v1/metrics") {
                    // Required for every exporter value, prometheus included, so the protocol is
                    // judged even when the exporter list lacks otlp; the search relies on
                    // verdictName returning "fails" for Verdict::fails, as ReadsTheSettingsEnv
                    // confirms.
                    EXPECT_NE(verdicts(findings).find("OTEL_EXPORTER_OTLP_PROTOCOL:fails"), std::string::npos)
                        << verdicts(findings);
                }
            }
}

// checkSettings takes a whole settings document and judges only its "env" member against the port.
TEST(TelemetrySettings, ReadsTheSettingsEnv) {
    // The unrelated "model" key must add no findings; gRPC toward the default endpoint gives a
    // single fails.
    const Json settings = {{"env", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}}, {"model", "opus"}};
    EXPECT_EQ(verdicts(TelemetrySettings::checkSettings(settings, port)), "OTEL_EXPORTER_OTLP_PROTOCOL:fails");
    // An "env" that is a string rather than an object yields no findings instead of an error.
    EXPECT_TRUE(TelemetrySettings::checkSettings(Json{{"env", "x"}}, port).empty());
    // A top-level array, which has no "env" member, likewise yields nothing.
    EXPECT_TRUE(TelemetrySettings::checkSettings(Json::array(), port).empty());
}

} // namespace
} // namespace pellux

// Claude Code's counters as the real OpenTelemetry JS SDK exports them, over
// OTLP/HTTP JSON and over protobuf with gzip, into the receiver; the counters
// saved in otel_state.json must come out the same whatever the encoding, the
// temporality, or a second delivery of the same points.

#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "sources/OTelReceiver.hpp"
#include "sources/TokenStore.hpp"
#include "support/RunProgram.hpp"
#include "support/TempDir.hpp"

namespace pellux {
namespace {

const std::filesystem::path sdkDir = PELLUX_OTEL_SDK_DIR;

/// Why the SDK is not there to run, or "" when it is.
std::string sdkMissing() {
    if (std::filesystem::exists(sdkDir / "installed.txt") &&
        std::filesystem::exists(sdkDir / "node_modules/@opentelemetry/exporter-metrics-otlp-proto"))
        return "";
    if (std::filesystem::exists(sdkDir / "unavailable.txt")) return test::readFile(sdkDir / "unavailable.txt");
    return "the OpenTelemetry SDK is not installed in " + sdkDir.string() +
           ": run these tests through ctest, whose OtelSdk.Install step installs it with npm";
}

/// The counters otel_state.json holds, without the times of the points
/// (which differ from run to run): per session its tokens by kind, its cost
/// and model, and the tokens and cost summed over the days.
Json counters(const Json& state) {
    Json sessions = Json::object();
    if (const Json* all = member(state, "sessions"); all != nullptr && all->is_object())
        for (const auto& [id, s] : all->items())
            sessions[id] = {{"tokens", s.value("tokens", Json::object())},
                            {"cost", s.value("cost", 0.0)},
                            {"model", s.value("model", "")}};
    double tokens = 0;
    double cost = 0;
    if (const Json* days = member(state, "days"); days != nullptr && days->is_object())
        for (const auto& [day, d] : days->items()) {
            tokens += num(member(d, "tokens")).value_or(0);
            cost += num(member(d, "cost")).value_or(0);
        }
    return {{"sessions", sessions}, {"tokens", tokens}, {"cost", cost}};
}

/// What the script sends, in two rounds: the sums of both.
const Json expected = {
    {"sessions",
     {{"sdk-session-1",
       {{"tokens", {{"input", 1500}, {"output", 450}, {"cacheRead", 8000}, {"cacheCreation", 512}}},
        {"cost", 0.75},
        {"model", "claude-sonnet-4-5"}}},
      {"sdk-session-2",
       {{"tokens", {{"input", 50}, {"output", 20}}}, {"cost", 0.125}, {"model", "claude-haiku-4-5"}}}}},
    {"tokens", 10532},
    {"cost", 0.875},
};

struct SdkRun {
    const char* name;
    const char* encoding;    ///< "json" or "proto"
    const char* compression; ///< "gzip" or "none"
    const char* temporality; ///< "delta", as Claude Code exports, or "cumulative"
    const char* repeat;      ///< "twice" delivers every batch a second time
};

void PrintTo(const SdkRun& run, std::ostream* out) { *out << run.name; }

/// Runs the SDK script against a fresh receiver and gives the counters of
/// the otel_state.json it leaves.
Json sendThroughSdk(const SdkRun& run) {
    test::TempDir home;
    auto store = std::make_shared<TokenStore>(home / "otel_state.json");
    OTelReceiver receiver(store, 0);
    std::vector<std::string> failures;
    receiver.start([&](const std::string& error) { failures.push_back(error); });
    const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/v1/metrics";
    const auto result = test::runProgram(PELLUX_NODE_PATH,
                                         {(sdkDir / "send-metrics.cjs").string(), url, run.encoding,
                                          run.compression, run.temporality, run.repeat},
                                         "", {}, 90);
    receiver.stop();
    EXPECT_EQ(result.exitStatus, 0) << run.name << ": " << result.err;
    EXPECT_TRUE(failures.empty()) << run.name;
    store->save();
    return counters(JSONFile::readDict(home / "otel_state.json").value_or(Json::object()));
}

class OtelSdkTest : public ::testing::TestWithParam<SdkRun> {
protected:
    void SetUp() override {
        if (const std::string why = sdkMissing(); !why.empty()) GTEST_SKIP() << why;
    }
};

TEST_P(OtelSdkTest, CountsWhatClaudeCodeSent) {
    const SdkRun& run = GetParam();
    EXPECT_EQ(sendThroughSdk(run), expected) << run.name;
}

INSTANTIATE_TEST_SUITE_P(
    Exporters, OtelSdkTest,
    ::testing::Values(SdkRun{"JsonDelta", "json", "none", "delta", "once"},
                      SdkRun{"ProtobufGzipDelta", "proto", "gzip", "delta", "once"},
                      SdkRun{"JsonGzipDelta", "json", "gzip", "delta", "once"},
                      SdkRun{"JsonCumulative", "json", "none", "cumulative", "once"},
                      SdkRun{"ProtobufGzipCumulative", "proto", "gzip", "cumulative", "once"},
                      SdkRun{"JsonDeltaDeliveredTwice", "json", "none", "delta", "twice"},
                      SdkRun{"ProtobufGzipDeltaDeliveredTwice", "proto", "gzip", "delta", "twice"}),
    [](const ::testing::TestParamInfo<SdkRun>& info) { return std::string(info.param.name); });

TEST(OtelSdk, JsonAndProtobufLeaveTheSameCounters) {
    if (const std::string why = sdkMissing(); !why.empty()) GTEST_SKIP() << why;
    const Json json = sendThroughSdk({"json", "json", "none", "delta", "once"});
    const Json protobuf = sendThroughSdk({"protobuf", "proto", "gzip", "delta", "once"});
    EXPECT_EQ(json, protobuf);
    EXPECT_EQ(json.at("tokens"), 10532);
}

} // namespace
} // namespace pellux

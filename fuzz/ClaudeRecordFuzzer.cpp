// Session record files as the Claude provider finds them: written by the
// hook, by an older version, or damaged.
//
// Input: up to four record texts separated by NULs. Each goes into its own
// file in a fresh sessions folder, modified a minute before "now".

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"
#include "insight/CostLedger.hpp"
#include "model/Snapshot.hpp"
#include "sources/ClaudeProvider.hpp"
#include "sources/RecordCache.hpp"
#include "sources/TokenStore.hpp"

using namespace pellux;
using fuzz::require;

namespace {

constexpr double now = 1760000000.0; // 2025-10-09, the day the corpus records are of

Config settings() {
    Config c;
    c.profile = "Ada";
    c.plan = "Max 5x";
    c.billing.dailyBudget = 5;
    c.billing.monthlyBudget = 100;
    return c;
}

/// Token and cost counters for two sessions the corpus records name.
std::shared_ptr<TokenStore> tokens() {
    auto store = std::make_shared<TokenStore>(fuzz::scratchDir() / "no-such-state.json");
    const auto point = [](const char* session, const char* type, double value) {
        Json attributes = Json::array();
        attributes.push_back({{"key", "session.id"}, {"value", {{"stringValue", session}}}});
        if (type != nullptr) attributes.push_back({{"key", "type"}, {"value", {{"stringValue", type}}}});
        return Json{{"attributes", attributes}, {"asDouble", value}, {"timeUnixNano", now * 1e9}};
    };
    const Json metrics = Json::array({
        {{"name", "claude_code.token.usage"}, {"sum", {{"dataPoints", {point("s1", "input", 1200), point("s2", "output", 300)}}}}},
        {{"name", "claude_code.cost.usage"}, {"sum", {{"dataPoints", {point("s1", nullptr, 0.75), point("s3", nullptr, 0.5)}}}}},
    });
    store->ingest({{"resourceMetrics", {{{"scopeMetrics", {{{"metrics", metrics}}}}}}}}, now);
    return store;
}

std::string describe(const std::vector<Account>& accounts) {
    return fuzz::show(makeSnapshot(accounts, now, std::string("fuzz")));
}

std::vector<Account> poll(const Env& env, const std::shared_ptr<TokenStore>& store, bool cached,
                          const std::filesystem::path& ledgerURL, std::vector<Account>* second = nullptr) {
    std::error_code ec;
    std::filesystem::remove(ledgerURL, ec);
    auto ledger = std::make_shared<CostLedger>(ledgerURL);
    ClaudeProvider provider(settings(), env, store, ledger, cached ? std::make_shared<RecordCache>() : nullptr);
    auto accounts = provider.accounts(now);
    if (second != nullptr) *second = provider.accounts(now);

    // The ledger reads back what it saved.
    const CostLedger reloaded(ledgerURL);
    require(reloaded.days() == ledger->days(), "the cost ledger reads back as saved",
            JSONFile::readBytes(ledgerURL).value_or("(none)"));
    require(reloaded.lastMode() == ledger->lastMode(), "the ledger's billing mode reads back as saved");
    return accounts;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useFixedZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto records = fuzz::parts(fuzz::asText(data, size), 4);

    Env env;
    env.home = fuzz::scratchDir() / "home";
    const auto dir = env.sessionsDir();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto url = dir / ("s" + std::to_string(i + 1) + ".json");
        JSONFile::writeAtomic(records[i], url, true);
        const timespec when{static_cast<std::time_t>(now) - 60, 0};
        const timespec times[2] = {when, when};
        if (::utimensat(AT_FDCWD, url.c_str(), times, 0) != 0) fuzz::fail("cannot set a record's time");
    }

    static const auto store = tokens();
    for (const auto& counters : {std::shared_ptr<TokenStore>(), store}) {
        const auto ledgerURL = fuzz::scratchDir() / "cost-days.json";
        std::vector<Account> again;
        const std::vector<Account> direct = poll(env, counters, false, ledgerURL, &again);
        // Polling again with nothing changed gives the same accounts.
        require(again == direct, "a second poll without changes gives the same accounts",
                describe(direct) + "\n" + describe(again));
        // Keeping parsed records between polls must not change what is read.
        const std::vector<Account> cached = poll(env, counters, true, ledgerURL);
        require(cached == direct, "records kept between polls give the same accounts",
                describe(direct) + "\n" + describe(cached));

        // What the display receives serializes and reads back unchanged.
        const Json snapshot = makeSnapshot(direct, now, std::string("fuzz.local"));
        const std::string text = JSONFile::line(snapshot);
        require(JSONFile::parse(text) == snapshot, "the display's snapshot reads back as sent", text);
        (void)summarize(direct);
    }
    return 0;
}

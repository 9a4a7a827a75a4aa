// OTLP/JSON metrics documents, as the receiver hands them to the store.
//
// Input: one document's text.

#include <cmath>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"
#include "sources/TokenStore.hpp"

using namespace pellux;
using fuzz::require;

namespace {

// A fixed time, handed to both ingest and prune, so that the day each data point is filed under
// and what pruning drops come from the input alone; fuzz::useFixedZone in the initializer pins the
// local zone the same way.
constexpr double now = 1760000000.0;

// Finite and not negative: NaN, both infinities and any value below zero fail, so a total that
// overflowed or went negative trips the checks below.
bool countable(double x) { return std::isfinite(x) && x >= 0; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useFixedZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Text that is not JSON never reaches the store; the harness only exercises ingest on parsed
    // documents.
    const auto document = JSONFile::parse(fuzz::asText(data, size));
    if (!document) return 0;

    // The state file is removed first so every run starts from an empty store, not from the totals
    // left by the previous input; a missing file only sets ec, which is ignored.
    const auto url = fuzz::scratchDir() / "otel_state.json";
    std::error_code ec;
    std::filesystem::remove(url, ec);

    TokenStore store(url);
    const int applied = store.ingest(*document, now);
    require(applied >= 0, "ingest counts data points");
    // A document with no usable data points (applied == 0) must leave the store clean, and one
    // that adds any must mark it dirty so it gets saved.
    require(store.hasUnsavedChanges() == (applied > 0), "the store is dirty exactly when something was added");

    // Totals only grow, by finite amounts: they are written as JSON numbers.
    for (const auto& [id, totals] : store.sessions()) {
        for (const auto& [kind, count] : totals.tokens) require(countable(count), "session token counts are finite");
        require(countable(totals.cost), "session costs are finite");
        require(std::isfinite(totals.last), "session times are finite");
    }
    for (const auto& [day, totals] : store.days())
        require(countable(totals.tokens) && countable(totals.cost), "day totals are finite");
    for (const auto& [day, sessions] : store.daySessions())
        for (const auto& [id, cost] : sessions) require(countable(cost), "day session costs are finite");

    // What is saved loads back the same in the next run.
    store.save();
    require(!store.hasUnsavedChanges(), "a saved store has nothing unsaved");
    // A second store read from the same path, so equality tests what the file holds rather than
    // the saver's memory.
    const TokenStore loaded(url);
    require(loaded.sessions() == store.sessions(), "sessions load back as saved",
            JSONFile::readBytes(url).value_or("(unreadable)"));
    require(loaded.days() == store.days(), "days load back as saved");
    require(loaded.daySessions() == store.daySessions(), "day costs per session load back as saved");

    // prune with a 62-day window and dayCosts run only to surface crashes and sanitizer findings;
    // their results are not checked.
    store.prune(now, 62);
    (void)store.dayCosts();
    return 0;
}

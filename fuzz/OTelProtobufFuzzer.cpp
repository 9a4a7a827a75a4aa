// OTLP metrics in the protobuf encoding, as a local exporter may POST them.
//
// Input: one request body.

#include <cmath>

#include "FuzzSupport.hpp"
#include "foundation/JSONFile.hpp"
#include "sources/OTelProtobuf.hpp"
#include "sources/TokenStore.hpp"

using namespace pellux;
using fuzz::require;

namespace {

constexpr double now = 1760000000.0;

bool countable(double x) { return std::isfinite(x) && x >= 0; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useFixedZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::asText(data, size);
    const auto decoded = OTelProtobuf::decodeRequest(bytes);
    const auto again = OTelProtobuf::decodeRequest(bytes);
    // Compared as text: a NaN is never equal to itself.
    require(decoded.document.has_value() == again.document.has_value() && decoded.status == again.status &&
                (!decoded.document || fuzz::show(*decoded.document) == fuzz::show(*again.document)),
            "the same bytes decode the same");
    if (!decoded.document) {
        require(decoded.status == 400 || decoded.status == 413, "a refused body is 400 or 413",
                std::to_string(decoded.status));
        require(!decoded.error.empty(), "a refused body says why");
        return 0;
    }
    require(decoded.status == 0, "a decoded body has no error status");
    const Json& document = *decoded.document;
    require(document.is_object() && document.contains("resourceMetrics") && document["resourceMetrics"].is_array(),
            "a decoded body is a metrics document", fuzz::show(document));

    TokenStore store;
    const auto result = store.receive(document, now);
    require(result.applied >= 0 && result.rejected >= 0 && result.duplicates >= 0, "ingest counts data points");
    require((result.rejected > 0) == !result.rejection.empty(), "a rejection says why");
    require(store.hasUnsavedChanges() == (result.applied > 0), "the store is dirty exactly when something was added");
    for (const auto& [id, totals] : store.sessions()) {
        for (const auto& [kind, count] : totals.tokens) require(countable(count), "session token counts are finite");
        require(countable(totals.cost), "session costs are finite");
    }

    // The document is what the OTLP/JSON encoding of the same request
    // parses to: its text, read by the JSON path, counts the same.
    const auto reparsed = JSONFile::parse(fuzz::show(document));
    require(reparsed.has_value(), "the decoded document is valid JSON text", fuzz::show(document));
    TokenStore viaJSON;
    const auto jsonResult = viaJSON.receive(*reparsed, now);
    require(jsonResult.applied == result.applied && jsonResult.rejected == result.rejected,
            "the JSON text of the document counts as the document", fuzz::show(document));
    require(viaJSON.toJSON() == store.toJSON(), "the same counters from the JSON text", fuzz::show(document));

    // Sent again, nothing with an end time is counted twice.
    const auto retry = store.receive(document, now);
    for (const auto& [id, totals] : store.sessions()) require(std::isfinite(totals.last), "times stay finite");
    require(retry.rejected == result.rejected, "a retry rejects the same points");
    return 0;
}

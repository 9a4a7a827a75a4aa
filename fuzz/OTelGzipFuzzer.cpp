// gzip request bodies on the metrics receiver: bombs, broken streams and
// members in a row.
//
// Input: the body sent with Content-Encoding: gzip.

#include <string>

#include "FuzzSupport.hpp"
#include "sources/OTelHTTP.hpp"

using namespace pellux;
using fuzz::require;
using Kind = OTelHTTP::Outcome::Kind;

namespace {

// Small, so that the limit is met often and quickly.
constexpr std::size_t limit = 1 << 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::asText(data, size);

    int status = -1;
    const auto inflated = OTelHTTP::inflateGzip(body, limit, status);
    if (inflated) {
        require(status == 0 && inflated->size() <= limit, "an inflated body fits the limit", std::to_string(status));
        // The limit is exact: what fits at its own size fails one byte below.
        int exactStatus = -1;
        require(OTelHTTP::inflateGzip(body, inflated->size(), exactStatus) == inflated && exactStatus == 0,
                "a body inflates the same at a limit of its own size");
        if (!inflated->empty()) {
            int belowStatus = -1;
            require(!OTelHTTP::inflateGzip(body, inflated->size() - 1, belowStatus) && belowStatus == 413,
                    "one byte past the limit is 413", std::to_string(belowStatus));
        }
    } else {
        require(status == 400 || status == 413, "a refused stream is 400 or 413", std::to_string(status));
        if (status == 413) {
            int largerStatus = -1;
            const auto larger = OTelHTTP::inflateGzip(body, 4 * limit, largerStatus);
            require(larger ? larger->size() > limit : largerStatus != 0, "413 means more than the limit");
        }
    }

    // Through the whole request, as JSON and as protobuf: always an answer.
    for (const char* type : {"application/json", "application/x-protobuf"}) {
        const std::string request = std::string("POST /v1/metrics HTTP/1.1\r\nContent-Type: ") + type +
                                    "\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(size) +
                                    "\r\n\r\n" + std::string(body);
        const auto outcome = OTelHTTP::evaluate(request, false);
        require(outcome.kind == Kind::reply, "a complete gzip request is answered");
        require(outcome.status == 200 || outcome.status == 400 || outcome.status == 413, "200, 400 or 413",
                std::to_string(outcome.status));
        require(outcome.document.has_value() == (outcome.status == 200), "only an accepted body reaches the store");
        if (!inflated && status == 400) require(outcome.status == 400, "a broken stream is refused whatever the limit");
    }
    return 0;
}

// The metrics receiver's HTTP side: whatever bytes a local client sends.
//
// Input: the bytes received on one connection.

#include <string>

#include "FuzzSupport.hpp"
#include "sources/OTelHTTP.hpp"

using namespace pellux;
using fuzz::require;
using Kind = OTelHTTP::Outcome::Kind;

namespace {

bool same(const OTelHTTP::Outcome& a, const OTelHTTP::Outcome& b) {
    return a.kind == b.kind && a.status == b.status && a.body == b.body && a.document == b.document;
}

std::string describe(const OTelHTTP::Outcome& o) {
    const char* kind = o.kind == Kind::needMore ? "needMore" : o.kind == Kind::reply ? "reply" : "drop";
    return std::string(kind) + " " + std::to_string(o.status) + " " + o.body +
           (o.document ? " document " + fuzz::show(*o.document) : "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::asText(data, size);
    const OTelHTTP::Outcome whole = OTelHTTP::evaluate(bytes, false);

    require(same(OTelHTTP::evaluate(bytes, false), whole), "the same bytes get the same decision");
    if (whole.document) {
        require(whole.kind == Kind::reply && whole.status == 200 && whole.document->is_object(),
                "only an accepted request hands a metrics object to the store", describe(whole));
    }

    // After a half-close nothing more comes: a complete request is answered
    // as before, an incomplete one dropped.
    const OTelHTTP::Outcome finished = OTelHTTP::evaluate(bytes, true);
    if (whole.kind == Kind::needMore)
        require(finished.kind == Kind::drop, "an incomplete request is dropped at the half-close", describe(finished));
    else
        require(same(finished, whole), "a half-close does not change a decided request",
                describe(whole) + " / " + describe(finished));

    // Bytes arrive in reads of any size: a decision taken on what has
    // arrived so far must be the one taken on everything.
    const std::uint64_t hash = fuzz::hashOf(bytes);
    for (const std::size_t cut : {static_cast<std::size_t>(hash % (size + 1)), size / 2}) {
        const OTelHTTP::Outcome early = OTelHTTP::evaluate(bytes.substr(0, cut), false);
        if (early.kind == Kind::needMore) continue;
        require(same(early, whole), "a decision on a prefix stands whatever follows",
                "cut at " + std::to_string(cut) + ": " + describe(early) + " / whole: " + describe(whole));
    }

    // A client may never finish; past the buffer limit the connection must
    // be decided, whatever it sends. (Costly, so for a share of inputs.)
    if (hash % 61 == 0 && size <= OTelHTTP::maxBuffered) {
        static std::string padded;
        const char filler = size > 0 ? bytes[size - 1] : 'x';
        padded.assign(bytes);
        padded.append(OTelHTTP::maxBuffered + 1 - size, filler);
        require(OTelHTTP::evaluate(padded, false).kind != Kind::needMore,
                "a buffer past the limit never waits for more");
    }
    return 0;
}

// The control panel's request reader: whatever bytes a local client sends
// before its request is judged.
//
// Input: the bytes received on one connection.

#include <string>

#include "FuzzSupport.hpp"
#include "panel/PanelHttp.hpp"

using namespace pellux;
using fuzz::require;
using Kind = PanelHttp::Reading::Kind;

namespace {

std::string describe(const PanelHttp::Reading& r) {
    const char* kind = r.kind == Kind::needMore ? "needMore" : r.kind == Kind::head ? "head" : "refused";
    return std::string(kind) + " " + std::to_string(r.status) + " " + r.head.method + " " + r.head.target;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::asText(data, size);
    const PanelHttp::Reading whole = PanelHttp::readHead(bytes);
    require(PanelHttp::readHead(bytes) == whole, "the same bytes get the same reading");

    if (whole.kind == Kind::head) {
        const auto& head = whole.head;
        require(whole.headBytes <= size && whole.headBytes <= PanelHttp::maxHead, "the head lies within the bytes",
                describe(whole));
        require(!head.method.empty() && head.target.starts_with('/') && head.path().starts_with('/'),
                "a head has a method and a path", describe(whole));
        require(bytes.substr(whole.headBytes - 4, 4) == "\r\n\r\n", "the body starts after the empty line");
        // The parts the access rules read never fail.
        (void)head.queryParameter("token");
        (void)head.header("host");
    }
    if (whole.kind == Kind::refused) {
        const int s = whole.status;
        require(s == 400 || s == 411 || s == 431 || s == 501 || s == 505, "a refusal is one of the known ones",
                describe(whole));
    }

    // Bytes arrive in reads of any size: a decision taken on what has
    // arrived so far must be the one taken on everything.
    const std::uint64_t hash = fuzz::hashOf(bytes);
    for (const std::size_t cut : {static_cast<std::size_t>(hash % (size + 1)), size / 2}) {
        const PanelHttp::Reading early = PanelHttp::readHead(bytes.substr(0, cut));
        if (early.kind == Kind::needMore) continue;
        require(early == whole, "a decision on a prefix stands whatever follows",
                "cut at " + std::to_string(cut) + ": " + describe(early) + " / whole: " + describe(whole));
    }

    // A client may never finish its head: past the cap it is decided,
    // whatever it sends.
    if (size <= PanelHttp::maxHead && hash % 17 == 0) {
        std::string padded(bytes);
        padded.append(PanelHttp::maxHead + 1 - size, size > 0 ? bytes[size - 1] : 'x');
        require(PanelHttp::readHead(padded).kind != Kind::needMore, "a head past the cap never waits for more");
    }
    return 0;
}

/*
 * Turns the raw serial byte stream into replies. LineSplitter keeps a partial line across calls
 * and drops over-long ones. answerLine parses each finished line as JSON and dispatches on its "t"
 * member, either to the Board or to the pair handler. Callers feed bytes, then pass each returned
 * line to answerLine.
 */
#include "SerialProtocol.hpp"

#include "foundation/JSONFile.hpp"

namespace pellux::display {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        if (discarding_) {
            if (lf == std::string_view::npos) return lines;
            discarding_ = false;
        } else if (pending_.size() + piece.size() > maxLine_) {
            pending_.clear();
            ++dropped_;
            discarding_ = lf == std::string_view::npos;
        } else {
            pending_.append(piece);
            if (lf == std::string_view::npos) return lines;
            lines.push_back(std::move(pending_));
            pending_.clear();
        }
        if (lf == std::string_view::npos) return lines;
        bytes.remove_prefix(lf + 1);
    }
    return lines;
}

void LineSplitter::reset() {
    pending_.clear();
    discarding_ = false;
}

std::optional<Json> answerLine(Board& board, std::string_view line, const PairHandler& pair) {
    const char* blanks = " \t\r\n\v\f";
    const std::size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
    // The end index cannot be npos, because a non-blank character was found above.
    line = line.substr(first, line.find_last_not_of(blanks) - first + 1);

    auto message = JSONFile::parse(line);
    if (!message || !message->is_object()) return std::nullopt;
    const auto type = stringMember(*message, "t");
    if (!type) return std::nullopt;

    if (*type == "hello") return board.hello();
    if (*type == "snap") {
        board.show(std::move(*message), Source::usb);
        return Json{{"t", "snap"}, {"ok", true}};
    }
    if (*type == "cfg") {
        if (const auto error = board.configure(*message)) return Json{{"t", "cfg"}, {"ok", false}, {"error", *error}};
        return Json{{"t", "cfg"}, {"ok", true}};
    }
    if (*type == "pair") {
        const auto key = stringMember(*message, "key");
        if (!key) return Json{{"t", "pair"}, {"ok", false}, {"error", "pair needs the key as base32 text"}};
        if (!pair) return Json{{"t", "pair"}, {"ok", false}, {"error", "this display has no Wi-Fi side to pair"}};
        Json reply = pair(*key);
        reply["t"] = "pair";
        return reply;
    }
    return Json{{"t", *type}, {"ok", false}, {"error", "unknown message"}};
}

} // namespace pellux::display

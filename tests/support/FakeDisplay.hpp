#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Json.hpp"

namespace pellux::test {

/// How a fake display answers.
struct FakeDisplayBehaviour {
    bool silent = false;         ///< never answers
    std::string app = "pellux";  ///< the "app" of the hello reply ("" leaves it out)
    std::string name = "desk";
    std::string noise;           ///< written before every reply (boot text, blank lines)
    bool crlf = false;           ///< replies end with "\r\n"
    bool split = false;          ///< each reply is written in several small pieces
    bool twoReplies = false;     ///< every reply is written twice in one write
    Json snapReply = Json{{"ok", true}}; ///< members of the "snap" and "cfg" replies
    std::string hangUpOn;        ///< close the terminal on receiving this type
    int hangUpOnNth = 1;         ///< ... the nth time it arrives
};


/// A display board on a pseudo-terminal: the link opens `path()` and talks
/// to this object, which answers the serial protocol as configured.
class FakeDisplay {
public:
    using Behaviour = FakeDisplayBehaviour;

    explicit FakeDisplay(Behaviour behaviour = {});
    FakeDisplay(const FakeDisplay&) = delete;
    FakeDisplay& operator=(const FakeDisplay&) = delete;
    ~FakeDisplay();

    /// The serial device path to open ("/dev/pts/N").
    const std::string& path() const { return path_; }
    /// The message lines received so far.
    std::vector<std::string> received() const;
    /// Writes raw bytes to the link, unprompted.
    void emit(const std::string& bytes);
    /// Simulates unplugging: the link's next read fails.
    void hangUp();
    /// Stops reading: what the link writes from now on piles up until the
    /// terminal takes no more.
    void stall() { stalled_ = true; }

private:
    void serveOnWorker();
    void reply(const Json& message);

    Behaviour behaviour_;
    int master_ = -1;
    int keepSlave_ = -1; // holds the terminal open between the link's opens
    std::string path_;
    mutable std::mutex lock_;
    std::vector<std::string> received_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stalled_{false};
    std::thread worker_;
};

} // namespace pellux::test

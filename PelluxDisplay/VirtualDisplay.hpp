#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Board.hpp"
#include "HttpServer.hpp"
#include "Options.hpp"
#include "PseudoTerminal.hpp"
#include "SerialProtocol.hpp"
#include "SnapshotReceiver.hpp"
#include "foundation/UniqueFd.hpp"

namespace pellux::display {

/// The whole virtual board: its serial port, its Wi-Fi endpoint and its web
/// page around one `Board`. The serial port and the state file are served
/// from the thread that calls `run`; the HTTP listeners answer on their own
/// threads, so the board and the Wi-Fi receiver are shared under one lock.
class VirtualDisplay {
public:
    /// Opens and binds everything `options` asks for; throws
    /// `std::runtime_error` (or `std::system_error`) saying what failed.
    explicit VirtualDisplay(const Options& options);

    /// "serial: /dev/pts/N", "http: HOST:PORT", "web: http://HOST:PORT/":
    /// where the board can be reached, for whoever started it.
    std::vector<std::string> announcements() const;

    /// Serves until `stopFd` becomes readable.
    void run(int stopFd);

    /// The HTTP answers, reachable without sockets; safe from any thread.
    Http::Response serveWeb(const Http::Request& request);
    Http::Response serveSnapshot(const Http::Request& request);

    /// The answer to a "pair" request over USB, with the key in base32:
    /// from then on only Wi-Fi updates sealed with that key are taken.
    /// {"ok": true, "ip": where the Wi-Fi side listens} or {"ok": false,
    /// "error": why}. The "ip" is "HOST" for port 80, else "HOST:PORT", as
    /// the host's Wi-Fi link puts it into its URL.
    Json pair(const std::string& key);

private:
    /// `pair` with `lock_` held.
    Json pairLocked(const std::string& key);
    void readSerial();
    void writeSerial();
    /// Reads what the host wrote until the terminal falls quiet.
    void settleSerial();
    /// Writes the state file when the state differs from what it holds.
    void stateMayHaveChanged();
    /// Tells the loop that an HTTP worker changed the state.
    void wakeLoop();

    std::mutex lock_; ///< guards board_, receiver_ and pairedKey_
    Board board_;
    std::optional<SnapshotReceiver> receiver_; ///< present with a Wi-Fi side
    std::string pairedKey_; ///< the key of the last pairing over USB, as sent

    std::unique_ptr<PseudoTerminal> terminal_;
    LineSplitter lines_;
    std::string serialOut_;
    UniqueFd wake_;
    bool hasWeb_ = false;
    bool webOnHttp_ = false;
    std::string wifiAddress_; ///< the "ip" answered to "pair"
    std::optional<std::filesystem::path> stateFile_;
    std::string writtenState_;

    // Last, so their workers stop before anything they use goes away.
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<HttpServer> web_; ///< null when the page shares the Wi-Fi listener
};

/// The program: parses `args`, runs the board until SIGTERM or SIGINT, and
/// returns the exit status (0, 1 when it could not start, 2 for usage).
int runMain(const std::vector<std::string>& args);

} // namespace pellux::display

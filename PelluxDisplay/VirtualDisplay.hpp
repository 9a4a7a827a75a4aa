#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Board.hpp"
#include "HttpServer.hpp"
#include "Options.hpp"
#include "PseudoTerminal.hpp"
#include "SerialProtocol.hpp"
#include "SnapshotReceiver.hpp"

namespace pellux::display {

/// The whole virtual board: its serial port, its Wi-Fi endpoint and its web
/// page around one `Board`, all served from one thread.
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

    /// The HTTP answers, reachable without sockets.
    Http::Response serveWeb(const Http::Request& request);
    Http::Response serveSnapshot(const Http::Request& request);

private:
    void readSerial();
    void writeSerial();
    /// Reads what the host wrote until the terminal falls quiet.
    void settleSerial();
    void stateMayHaveChanged();

    Board board_;
    std::unique_ptr<PseudoTerminal> terminal_;
    LineSplitter lines_;
    std::string serialOut_;
    std::optional<SnapshotReceiver> receiver_;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<HttpServer> web_; ///< null when the page shares the Wi-Fi listener
    bool webOnHttp_ = false;
    bool hasWeb_ = false;
    std::optional<std::filesystem::path> stateFile_;
    std::string writtenState_;
};

/// The program: parses `args`, runs the board until SIGTERM or SIGINT, and
/// returns the exit status (0, 1 when it could not start, 2 for usage).
int runMain(const std::vector<std::string>& args);

} // namespace pellux::display

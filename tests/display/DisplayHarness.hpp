#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/Json.hpp"
#include "platform/Subprocess.hpp"
#include "support/WaitUntil.hpp"

namespace pellux::test {

/// One HTTP exchange, as the client saw it.
struct HttpReply {
    int status = 0; ///< 0 when no response came
    std::string head;
    std::string body;

    /// The value of a response header (name in any case), "" when absent.
    std::string header(const std::string& name) const;
};

/// Sends `request` byte for byte to "127.0.0.1:PORT" and reads until the
/// server closes.
HttpReply httpExchange(const std::string& hostPort, const std::string& request);
HttpReply httpGet(const std::string& hostPort, const std::string& path);
HttpReply httpPost(const std::string& hostPort, const std::string& path, const std::string& body,
                   const std::vector<std::string>& headers = {});

/// The built pellux-display, started with `args` (and `input` on its
/// standard input, which is then closed) and running until the object goes
/// (or `stop` is called). Construction waits for the lines it prints once
/// it listens, and throws when they do not come.
class DisplayProcess {
public:
    explicit DisplayProcess(const std::vector<std::string>& args, const std::string& input = {});
    DisplayProcess(const DisplayProcess&) = delete;
    DisplayProcess& operator=(const DisplayProcess&) = delete;
    ~DisplayProcess();

    const std::string& serialPath() const { return serialPath_; }
    /// "127.0.0.1:PORT" of the page and of the Wi-Fi side.
    const std::string& web() const { return web_; }
    const std::string& http() const { return http_; }
    pid_t pid() const { return process_->pid(); }

    /// GET /api/v2/state, parsed (null when it did not answer JSON).
    Json state() const;

    /// Sends `signal` and returns the wait status, or nothing when the
    /// program is still running after `seconds`.
    std::optional<int> stop(int signal, double seconds = 5);

private:
    std::optional<Subprocess> process_;
    std::string serialPath_;
    std::string web_;
    std::string http_;
};

} // namespace pellux::test

/*
 * Test helpers for talking to pellux-display. A minimal HTTP/1.1 client sends one request over an
 * IPv4 socket and reads until the server closes, then splits the answer into status, head and
 * body. DisplayProcess starts the program, optionally feeds and closes its stdin, and reads its
 * stdout until every address its flags call for (serial, http, web) has been announced, throwing
 * otherwise. state() queries the announced web address, and the destructor or stop() end the
 * process by signal.
 */
#include "DisplayHarness.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/JSONFile.hpp"
#include "foundation/WriteAll.hpp"
#include "support/Loopback.hpp"
#include "support/OutputLines.hpp"

namespace pellux::test {

namespace {

// Casting through unsigned char keeps tolower defined for bytes above 127; used for
// case-insensitive header names.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Searches the lowered head for CRLF, name and colon, so the status line never matches and a name
// must begin a line. Lowering keeps the length, so the offset is also valid in head. Skips 3
// characters for CRLF and colon: for "\r\nContent-Type: x", begin is at + 12 + 3, then the space
// is skipped. A missing header gives "", and on the last line npos takes the rest.
std::string HttpReply::header(const std::string& name) const {
    const std::string lowered = lower(head);
    const std::size_t at = lowered.find("\r\n" + lower(name) + ":");
    if (at == std::string::npos) return "";
    std::size_t begin = at + name.size() + 3;
    while (begin < head.size() && head[begin] == ' ') ++begin;
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

// Splits at the last colon and parses only IPv4; stoi throws when the port is not a number.
HttpReply httpExchange(const std::string& hostPort, const std::string& request) {
    const std::size_t colon = hostPort.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr);

    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When the connection fails, the reply is returned as default-constructed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reads until the peer closes, without looking at Content-Length, so this depends on the
    // server closing the connection after each reply.
    const std::string answer = readUntilClosed(fd);
    ::close(fd);

    const std::size_t headEnd = answer.find("\r\n\r\n");
    // Anything not starting "HTTP/1.1 " or lacking the blank line is returned as the empty reply;
    // the status is the three characters after the prefix.
    if (!answer.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return reply;
    reply.status = std::stoi(answer.substr(9, 3));
    reply.head = answer.substr(0, headEnd);
    reply.body = answer.substr(headEnd + 4);
    return reply;
}

HttpReply httpGet(const std::string& hostPort, const std::string& path) {
    return httpExchange(hostPort, "GET " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
}

HttpReply httpPost(const std::string& hostPort, const std::string& path, const std::string& body,
                   const std::vector<std::string>& headers) {
    // Content-Length is the body's byte count; each extra header gets its own CRLF before the
    // blank line and the body.
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    return httpExchange(hostPort, request + "\r\n" + body);
}

DisplayProcess::DisplayProcess(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {PELLUX_DISPLAY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started =
        Subprocess::start(argv, {.pipeStdin = !input.empty(), .pipeStdout = true, .dieWithParent = true});
    if (!started) throw std::runtime_error("pellux-display did not start");
    process_.emplace(std::move(*started));
    if (!input.empty()) {
        writeAll(process_->stdinPipe().get(), input);
        // Replacing the pipe with an empty UniqueFd closes the write end, so the program sees end
        // of input.
        process_->stdinPipe() = UniqueFd();
    }

    // Prefix matches, so flag forms such as "--web=…" also count as asking for that address.
    bool wantSerial = false, wantHttp = false, wantWeb = false;
    for (const auto& a : args) {
        wantSerial |= a == "--serial";
        wantHttp |= a.starts_with("--http");
        wantWeb |= a.starts_with("--web");
    }
    // Read what it announces, up to the lines its options promise.
    const auto pending = [&] {
        return (wantSerial && serialPath_.empty()) || (wantHttp && http_.empty()) || (wantWeb && web_.empty());
    };
    readLinesUntil(
        process_->stdoutPipe().get(),
        [&](const std::string& line) {
            if (line.starts_with("serial: ")) serialPath_ = line.substr(8);
            if (line.starts_with("http: ")) http_ = line.substr(6);
            if (line.starts_with("web: http://")) web_ = line.substr(12, line.size() - 13); // drop the final "/"
        },
        [&] { return !pending(); }, 10);
    // Reading stops once nothing is pending; if an address is still missing after that, the
    // process is treated as failed.
    if (pending()) throw std::runtime_error("pellux-display did not announce its addresses");
}

DisplayProcess::~DisplayProcess() {
    // Signals only a process that has not already exited.
    if (process_ && !process_->tryWait()) stop(SIGTERM);
}

Json DisplayProcess::state() const {
    const HttpReply reply = httpGet(web_, "/api/v2/state");
    // An empty or unparseable body, as from a failed request, gives a null Json.
    return JSONFile::parse(reply.body).value_or(Json());
}

// Sends the signal, then polls tryWait until it reports an exit status or the seconds run out;
// nullopt means the process was still running.
std::optional<int> DisplayProcess::stop(int signal, double seconds) {
    process_->signal(signal);
    std::optional<int> status;
    waitUntil([&] { return (status = process_->tryWait()).has_value(); }, seconds);
    return status;
}

} // namespace pellux::test

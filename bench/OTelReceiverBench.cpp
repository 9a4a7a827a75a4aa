// Load on the metrics receiver: a separate load-generator process opens one
// connection per small metrics POST, as Claude Code's exporter does, from
// several threads for a fixed time, while another thread holds IDLE
// connections open that never send a byte. Reports requests per second, errors and the receiver process's
// resident memory before and after.
//
// usage: OTelReceiverBench [SECONDS] [THREADS] [IDLE]

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sources/OTelReceiver.hpp"

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

/// Opens `count` connections that never send a byte and holds them until
/// `end`, as a misbehaving local client would; returns how many were opened.
template <typename TimePoint>
long holdIdle(int port, int count, TimePoint end) {
    std::vector<int> held;
    for (int i = 0; i < count; ++i)
        if (const int fd = connectTo(port); fd >= 0) held.push_back(fd);
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const int fd : held) ::close(fd);
    return static_cast<long>(held.size());
}

bool postOnce(int port, const std::string& request) {
    const int fd = connectTo(port);
    bool ok = fd >= 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[512];
    for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    return ok && answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

/// The load generator, in its own process: reports "<requests> <errors> <idle
/// connections opened>".
void generate(int readPort, int writeResult, double seconds, int threads, int idle) {
    int port = 0;
    if (::read(readPort, &port, sizeof port) != sizeof port) _exit(1);
    const std::string body =
        R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"claude_code.token.usage","sum":{"aggregationTemporality":1,"dataPoints":[{"asInt":"42","attributes":[{"key":"session.id","value":{"stringValue":"bench"}},{"key":"type","value":{"stringValue":"input"}}]}]}}]}]}]})";
    const std::string request = "POST /v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<long> done{0}, failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<long> idleOpened{0};
    std::vector<std::thread> workers;
    if (idle > 0) workers.emplace_back([&] { idleOpened = holdIdle(port, idle, end); });
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) (postOnce(port, request) ? done : failed)++;
        });
    for (auto& w : workers) w.join();
    const long result[3] = {done.load(), failed.load(), idleOpened.load()};
    (void)!::write(writeResult, result, sizeof result);
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
    // Room for the idle connections' descriptors on both ends.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
    // The generator is forked before the receiver starts any thread.
    const pid_t child = ::fork();
    if (child == 0) generate(toChild[0], fromChild[1], seconds, threads, idle);

    char pattern[] = "/tmp/pellux-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    auto store = std::make_shared<pellux::TokenStore>(dir / "otel_state.json");
    pellux::OTelReceiver receiver(store, 0);
    receiver.start([](const std::string& error) { std::fprintf(stderr, "listener failed: %s\n", error.c_str()); });
    const long before = residentKiB();
    const int port = receiver.port();
    (void)!::write(toChild[1], &port, sizeof port);
    long result[3] = {0, 0, 0};
    (void)!::read(fromChild[0], result, sizeof result);
    ::waitpid(child, nullptr, 0);
    const long after = residentKiB();
    std::filesystem::remove_all(dir);

    std::printf("load: %d client threads, %.0f s, one connection per POST\n", threads, seconds);
    std::printf("idle connections held: %ld\n", result[2]);
    std::printf("accepted POSTs: %ld (%.0f per second), errors: %ld (target >= 5000/s, no error)\n", result[0],
                static_cast<double>(result[0]) / seconds, result[1]);
    std::printf("tokens ingested: %lld (expected %ld)\n", static_cast<long long>(store->sessionTokens("bench")),
                result[0] * 42);
    std::printf("receiver RSS: %ld KiB before, %ld KiB after (flat memory)\n", before, after);
    return 0;
}

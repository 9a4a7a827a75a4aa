// Load on the metrics receiver: a separate load-generator process opens one
// connection per small metrics POST, as Claude Code's exporter does, from
// several threads for a fixed time, while another thread holds IDLE
// connections open that never send a byte. It sends the same data twice
// over, as OTLP/JSON and then as gzip-compressed OTLP protobuf. Reports
// requests per second of each, errors and the receiver process's resident
// memory before and after each; then, in this process, the time to decode
// a typical Claude Code export from each encoding.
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

#include "foundation/JSONFile.hpp"
#include "sources/OTelHTTP.hpp"
#include "sources/OTelProtobuf.hpp"
#include "sources/OTelReceiver.hpp"
#include "support/OtlpProtobuf.hpp"

namespace {

// Reads the calling process's own VmRSS. main calls it in the parent, which hosts the receiver, so
// the figure is the receiver's memory; it returns 0 when the line is absent.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Opens a blocking TCP connection to the loopback port. It returns the descriptor, or -1 after
// closing the socket when connect fails.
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
    // Only connections that succeeded are kept and counted, so the result can fall short of
    // `count` when the receiver or the descriptor limit refuses more.
    std::vector<int> held;
    for (int i = 0; i < count; ++i)
        if (const int fd = connectTo(port); fd >= 0) held.push_back(fd);
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const int fd : held) ::close(fd);
    return static_cast<long>(held.size());
}

// Makes one POST on a fresh connection. Success needs the whole request to go out in one send and
// the reply to start with a 200 status line; MSG_NOSIGNAL turns a send to a closed peer into an
// error instead of SIGPIPE.
bool postOnce(int port, const std::string& request) {
    const int fd = connectTo(port);
    bool ok = fd >= 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[512];
    // Reads until recv returns 0 or fails, so each POST waits for the receiver to close the
    // connection.
    for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    return ok && answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// Holds one data point of value 42 for session "bench"; main multiplies accepted POSTs by 42 to
// predict the stored tokens.
const std::string kBody =
    R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"claude_code.token.usage","sum":{"aggregationTemporality":1,"dataPoints":[{"asInt":"42","attributes":[{"key":"session.id","value":{"stringValue":"bench"}},{"key":"type","value":{"stringValue":"input"}}]}]}}]}]}]})";

// Each header in `headers` must end with its own CRLF. Content-Length counts the body's bytes,
// which for the gzip body is the compressed size.
std::string requestOf(const std::string& body, const std::string& headers) {
    return "POST /v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Copied byte for byte through a pipe from the forked child, so it holds plain integers only.
struct Load {
    long done = 0;
    long failed = 0;
    long idle = 0;
};

// Runs `threads` posting threads, plus one idle-holding thread when `idle` is positive, all
// against one deadline. It returns the counts after every thread has joined.
Load loadOnce(int port, const std::string& request, double seconds, int threads, int idle) {
    std::atomic<long> done{0}, failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<long> idleOpened{0};
    std::vector<std::thread> workers;
    // The lambdas capture these locals by reference; the joins below keep them alive for the
    // threads' whole run.
    if (idle > 0) workers.emplace_back([&] { idleOpened = holdIdle(port, idle, end); });
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) (postOnce(port, request) ? done : failed)++;
        });
    for (auto& w : workers) w.join();
    return {done.load(), failed.load(), idleOpened.load()};
}

/// The load generator, in its own process: for each encoding in turn, waits
/// for the go, loads the receiver and reports the counts.
void generate(int readPort, int writeResult, double seconds, int threads, int idle) {
    int port = 0;
    // The first int on the pipe is the receiver's port. A short read or a closed pipe ends the
    // child with status 1.
    if (::read(readPort, &port, sizeof port) != sizeof port) _exit(1);
    // The protobuf body is converted from kBody itself and then gzipped, so both phases deliver
    // the same data point.
    const std::string protobuf = pellux::test::OtlpProtobuf::gzip(pellux::test::OtlpProtobuf::request(pellux::Json::parse(kBody)));
    const std::string requests[2] = {
        requestOf(kBody, "Content-Type: application/json\r\n"),
        requestOf(protobuf, "Content-Type: application/x-protobuf\r\nContent-Encoding: gzip\r\n"),
    };
    for (const auto& request : requests) {
        // Each later int is the go signal for one phase; its value is the same port again.
        if (::read(readPort, &port, sizeof port) != sizeof port) _exit(1);
        const Load load = loadOnce(port, request, seconds, threads, idle);
        (void)!::write(writeResult, &load, sizeof load);
    }
    // _exit ends the child without running exit handlers or static destructors copied from the
    // parent.
    _exit(0);
}

/// A typical export of Claude Code: the token counter by kind and the cost
/// counter of one session, beside two counters nobody reads here.
pellux::Json typicalExport() {
    using pellux::Json;
    const auto attribute = [](const char* key, const std::string& value) {
        return Json{{"key", key}, {"value", {{"stringValue", value}}}};
    };
    // Appends five session-wide attributes after the point's own and stamps start and end times 60
    // s apart, in Unix nanoseconds.
    const auto point = [&](Json own, Json value, bool isInt) {
        for (const auto& [k, v] : {std::pair{"user.account_uuid", "0b6e2a5c-1111-4c7e-9d2e-5b1f2e3c4d5e"},
                                   {"organization.id", "7f3c1d2e-2222-4b8a-8c1d-1e2f3a4b5c6d"},
                                   {"session.id", "1d5f6e7a-3333-4c2b-9a8d-7e6f5a4b3c2d"},
                                   {"terminal.type", "tmux"}, {"app.version", "2.0.14"}})
            own.push_back(attribute(k, v));
        Json p = {{"attributes", own}, {"startTimeUnixNano", "1791795600000000000"}, {"timeUnixNano", "1791795660000000000"}};
        // asInt values are decimal strings, as the protobuf JSON mapping writes 64-bit integers;
        // asDouble takes a JSON number.
        p[isInt ? "asInt" : "asDouble"] = value;
        return p;
    };
    const auto sum = [](Json points) {
        return Json{{"aggregationTemporality", 1}, {"isMonotonic", true}, {"dataPoints", points}};
    };
    Json tokens = Json::array();
    // Builds four token points, one per kind, each tagged with type and model ahead of the shared
    // attributes.
    for (const auto& [type, n] : {std::pair{"input", 1200}, {"output", 340}, {"cacheRead", 56000}, {"cacheCreation", 2100}})
        tokens.push_back(point(Json::array({attribute("type", type), attribute("model", "claude-sonnet-4-5")}),
                               std::to_string(n), true));
    const Json metrics = Json::array({
        {{"name", "claude_code.session.count"}, {"sum", sum(Json::array({point(Json::array(), "1", true)}))}},
        {{"name", "claude_code.token.usage"}, {"sum", sum(tokens)}},
        {{"name", "claude_code.cost.usage"},
         {"sum", sum(Json::array({point(Json::array({attribute("model", "claude-sonnet-4-5")}), 0.0421, false)}))}},
        {{"name", "claude_code.lines_of_code.count"},
         {"sum", sum(Json::array({point(Json::array({attribute("type", "added")}), "12", true)}))}},
    });
    return {{"resourceMetrics",
             {{{"resource", {{"attributes", Json::array({attribute("service.name", "claude-code"),
                                                         attribute("os.type", "linux")})}}},
               {"scopeMetrics", {{{"scope", {{"name", "com.anthropic.claude_code"}}}, {"metrics", metrics}}}}}}}};
}

/// Nanoseconds per call of `work`, best of five rounds of `count` calls.
template <typename Work>
double nanosPerCall(long count, Work work) {
    // Starts above any real time, so the first round always sets `best`.
    double best = 1e300;
    // Keeps the fastest of five rounds to discard rounds slowed by other load. For example, 5000
    // calls in 10 ms give 2000 ns per call.
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i) work();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ns / static_cast<double>(count));
    }
    return best;
}

void decodeBench() {
    // One document is rendered four ways, JSON and protobuf, each plain and gzipped, so every row
    // compares equal content.
    const pellux::Json document = typicalExport();
    const std::string json = document.dump();
    const std::string protobuf = pellux::test::OtlpProtobuf::request(document);
    const std::string jsonGzip = pellux::test::OtlpProtobuf::gzip(json);
    const std::string protobufGzip = pellux::test::OtlpProtobuf::gzip(protobuf);
    // Every timed call adds to `sink`, and the last printf reads it, so each call's result is
    // used.
    long sink = 0;
    const long count = 5000;
    const double jsonNs = nanosPerCall(count, [&] { sink += pellux::JSONFile::parse(json)->size(); });
    const double protoNs = nanosPerCall(count, [&] { sink += pellux::OTelProtobuf::decodeRequest(protobuf).document->size(); });
    int status = 0;
    const double jsonGzipNs = nanosPerCall(count, [&] {
        // Both encodings are inflated under the same OTelHTTP::maxInflated cap, with `status` as
        // the out-parameter for the outcome.
        sink += pellux::JSONFile::parse(*pellux::OTelHTTP::inflateGzip(jsonGzip, pellux::OTelHTTP::maxInflated, status))->size();
    });
    const double protoGzipNs = nanosPerCall(count, [&] {
        sink += pellux::OTelProtobuf::decodeRequest(*pellux::OTelHTTP::inflateGzip(protobufGzip, pellux::OTelHTTP::maxInflated, status))
                    .document->size();
    });
    // Decoding and counting, as the receiver does (the points repeat, as a
    // retried export's would).
    pellux::TokenStore jsonStore, protoStore;
    // Separate stores keep each encoding's duplicate bookkeeping apart, and every call passes the
    // same fixed timestamp.
    const double jsonIngestNs = nanosPerCall(count, [&] { sink += jsonStore.receive(*pellux::JSONFile::parse(json), 1791799200).duplicates; });
    const double protoIngestNs = nanosPerCall(
        count, [&] { sink += protoStore.receive(*pellux::OTelProtobuf::decodeRequest(protobuf).document, 1791799200).duplicates; });
    std::printf("\ndecoding a typical export in process (%zu B JSON, %zu B protobuf; gzip %zu B / %zu B), best of 5 x %ld:\n",
                json.size(), protobuf.size(), jsonGzip.size(), protobufGzip.size(), count);
    std::printf("  %-26s %10s %10s %8s\n", "", "JSON", "protobuf", "pb/JSON");
    // The last column is protobuf time over JSON time; below 1.00 means protobuf decoded faster.
    std::printf("  %-26s %8.1f us %8.1f us %8.2f\n", "decode", jsonNs / 1e3, protoNs / 1e3, protoNs / jsonNs);
    std::printf("  %-26s %8.1f us %8.1f us %8.2f\n", "inflate + decode", jsonGzipNs / 1e3, protoGzipNs / 1e3, protoGzipNs / jsonGzipNs);
    std::printf("  %-26s %8.1f us %8.1f us %8.2f\n", "decode + count", jsonIngestNs / 1e3, protoIngestNs / 1e3,
                protoIngestNs / jsonIngestNs);
    // The ternary makes the printed text depend on `sink`, keeping the timed results in use; it
    // adds at most one space.
    std::printf("  (protobuf must cost no more than JSON: ratios <= 1.00)%s\n", sink == 42 ? " " : "");
}

} // namespace

int main(int argc, char** argv) {
    // Defaults are 5 s per encoding, 2 posting threads and 1000 idle connections; atof and atoi
    // give 0 for unparsable text.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
    // Room for the idle connections' descriptors on both ends.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft descriptor limit to at least 4096, capped by the hard limit and never
    // lowered. A soft limit of 1024 becomes 4096 under a hard limit of 524288, and 2048 under a
    // hard limit of 2048.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    int toChild[2], fromChild[2];
    // toChild carries the port and then one go per phase; fromChild carries one Load per phase.
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
    // The generator is forked before the receiver starts any thread.
    const pid_t child = ::fork();
    // generate never returns, so only the parent continues past this line.
    if (child == 0) generate(toChild[0], fromChild[1], seconds, threads, idle);

    char pattern[] = "/tmp/pellux-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX of `pattern` and creates the folder for the store's state file,
    // which is removed at the end.
    const std::filesystem::path dir = ::mkdtemp(pattern);
    auto store = std::make_shared<pellux::TokenStore>(dir / "otel_state.json");
    pellux::OTelReceiver receiver(store, 0);
    receiver.start([](const std::string& error) { std::fprintf(stderr, "listener failed: %s\n", error.c_str()); });
    // The port is read back after start, so the child learns the one the receiver listens on.
    const int port = receiver.port();
    (void)!::write(toChild[1], &port, sizeof port);
    struct Phase {
        Load load;
        long before = 0;
        long after = 0;
    } phases[2];
    for (auto& phase : phases) {
        // Memory is sampled just before the go and again once the phase's result has arrived,
        // after the child's threads have stopped.
        phase.before = residentKiB();
        (void)!::write(toChild[1], &port, sizeof port); // go
        (void)!::read(fromChild[0], &phase.load, sizeof phase.load);
        phase.after = residentKiB();
    }
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);

    std::printf("load: %d client threads, %.0f s per encoding, one connection per POST\n", threads, seconds);
    std::printf("the client runs on the same %u cores as the receiver: figures are for both together\n",
                std::thread::hardware_concurrency());
    // Only the first phase's idle count is printed; both phases ask for the same number.
    std::printf("idle connections held: %ld\n", phases[0].load.idle);
    const char* names[2] = {"JSON", "protobuf+gzip"};
    for (int i = 0; i < 2; ++i)
        std::printf("%-14s accepted POSTs: %ld (%.0f per second), errors: %ld; receiver RSS %ld KiB before, %ld KiB after\n",
                    names[i], phases[i].load.done, static_cast<double>(phases[i].load.done) / seconds, phases[i].load.failed,
                    phases[i].before, phases[i].after);
    // Both phases last equally long, so this ratio of accepted POSTs is also the ratio of rates.
    // It is 0 when the JSON phase accepted none.
    std::printf("protobuf+gzip / JSON requests per second: %.2f (targets: JSON >= 5000/s, protobuf+gzip >= 10000/s, no error, flat memory)\n",
                phases[0].load.done > 0 ? static_cast<double>(phases[1].load.done) / static_cast<double>(phases[0].load.done) : 0.0);
    // Each accepted POST carries one 42-token point for "bench", so 1000 JSON plus 2000 protobuf
    // POSTs should leave 126000.
    std::printf("tokens ingested: %lld (expected %ld)\n", static_cast<long long>(store->sessionTokens("bench")),
                (phases[0].load.done + phases[1].load.done) * 42);
    decodeBench();
    return 0;
}

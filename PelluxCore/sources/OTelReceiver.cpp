#include "sources/OTelReceiver.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <pthread.h>
#include <thread>

#include <asio.hpp>

#include "foundation/PelluxError.hpp"
#include "sources/OTelHTTP.hpp"

namespace pellux {

namespace {

using asio::ip::tcp;

/// One client connection: reads until the request is decided, answers once
/// and closes. Lives as long as an operation on it is pending.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // count_ goes up here and down in the destructor, so it counts Connection objects still alive,
    // not open sockets.
    Connection(tcp::socket socket, std::weak_ptr<TokenStore> store, std::shared_ptr<std::atomic<int>> count,
               double idleSeconds)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), store_(std::move(store)),
          count_(std::move(count)), idleSeconds_(idleSeconds) {
        ++*count_;
    }
    ~Connection() { --*count_; }

    // Must follow the connection being placed in a shared_ptr, since readSome calls
    // shared_from_this.
    void start() { readSome(); }

    /// Makes room for a newer client: closes this connection unanswered.
    void evict() { close(); }

private:
    void readSome() {
        // Re-armed before each read, so idleSeconds limits every wait for data rather than the
        // whole request.
        armIdleTimer();
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(chunk_), [self](const asio::error_code& error, std::size_t n) {
            self->buffer_.append(self->chunk_.data(), n);
            // EOF means the client half-closed; evaluate is told so and can drop a request left
            // unfinished.
            const bool finished = error == asio::error::eof;
            // Any other error, including the abort caused by close(), ends the connection without
            // an answer and releases this handler's reference.
            if (error && !finished) return self->close();
            self->decide(OTelHTTP::evaluate(self->buffer_, finished));
        });
    }

    void decide(OTelHTTP::Outcome outcome) {
        switch (outcome.kind) {
        case OTelHTTP::Outcome::Kind::needMore: return readSome();
        case OTelHTTP::Outcome::Kind::drop: return close();
        case OTelHTTP::Outcome::Kind::reply: break;
        }
        if (outcome.document) {
            // The store is held weakly: if it is gone, the reply goes out as evaluate decided,
            // without counting.
            if (auto store = store_.lock()) {
                const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                const auto result = store->receive(*outcome.document, now);
                // Only rejected points replace the body evaluate chose.
                if (result.rejected > 0)
                    outcome.body = OTelHTTP::acceptedBody(outcome.protobuf, result.rejected, result.rejection);
            }
        }
        // Kept in a member so the buffer stays valid until async_write completes.
        response_ = OTelHTTP::response(outcome.status, outcome.body, outcome.protobuf);
        // Stops the idle timer so a slow write is not cut short; its handler then sees an error
        // and returns.
        timer_.cancel();
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(response_),
                          [self](const asio::error_code&, std::size_t) { self->close(); });
    }

    void armIdleTimer() {
        timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(idleSeconds_)));
        // Held weakly so a pending wait does not keep the connection alive; pending reads and
        // writes do.
        std::weak_ptr<Connection> weak = shared_from_this();
        timer_.async_wait([weak](const asio::error_code& error) {
            if (error) return; // re-armed or cancelled
            if (auto self = weak.lock()) self->close();
        });
    }

    void close() {
        asio::error_code ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::weak_ptr<TokenStore> store_;
    std::shared_ptr<std::atomic<int>> count_;
    double idleSeconds_;
    // Each read takes at most 64 KiB; evaluate sees the whole accumulated buffer_ each time.
    std::array<char, 65536> chunk_{};
    std::string buffer_;
    std::string response_;
};

} // namespace

class OTelReceiver::Impl {
public:
    Impl(std::shared_ptr<TokenStore> store, int port, double idleSeconds)
        : store_(std::move(store)), acceptor_(io_), idleSeconds_(idleSeconds) {
        // Port 0 asks the system for a free port, which is read back below; open, bind and listen
        // throw asio's system_error on failure.
        if (port < 0 || port > 65535) throw PelluxError("port " + std::to_string(port) + " is outside 0-65535");
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }

    ~Impl() {
        io_.stop();
        if (worker_.joinable()) worker_.join();
    }

    // The first accept is posted before the thread starts, so it is the worker's first task; the
    // work guard keeps run going after stop() until the destructor calls io_.stop.
    void start(std::function<void(const std::string&)> onFailure) {
        onFailure_ = std::move(onFailure);
        asio::post(io_, [this] { acceptOnWorker(); });
        worker_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "pellux.otlp");
            auto guard = asio::make_work_guard(io_);
            io_.run();
        });
    }

    // Posted so the acceptor is closed on the worker thread; the pending accept then ends with
    // operation_aborted.
    void stop() {
        asio::post(io_, [this] {
            asio::error_code ignored;
            stopped_ = true;
            acceptor_.close(ignored);
        });
    }

    int port() const { return port_; }

private:
    void acceptOnWorker() {
        acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
            if (error) {
                // Closing the acceptor, or a stop already requested, ends accepting silently.
                if (error == asio::error::operation_aborted || stopped_) return;
                // Transient per-connection failures do not stop the listener.
                if (error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
                    error == asio::error::no_buffer_space || error == asio::error::no_memory)
                    return acceptLater();
                // Any other error ends accepting and is reported once through onFailure_.
                if (onFailure_ && !failed_) onFailure_(error.message());
                failed_ = true;
                return;
            }
            // At the limit the oldest connection gives way: a client that holds
            // sockets open doing nothing cannot lock out the exporter, whose
            // requests arrive at once and are answered within milliseconds.
            std::erase_if(live_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
            // Expired entries were pruned first, so the limit counts live connections only;
            // evicting closes the oldest socket, which then ends through its own handlers.
            if (live_.size() >= static_cast<std::size_t>(OTelReceiver::maxConnections)) {
                if (auto oldest = live_.front().lock()) oldest->evict();
                live_.pop_front();
            }
            auto connection = std::make_shared<Connection>(std::move(socket), store_, connections_, idleSeconds_);
            live_.push_back(connection);
            connection->start();
            // Queues the next accept, one at a time.
            acceptOnWorker();
        });
    }

    void acceptLater() {
        // The timer lives in its own handler's capture; after 100 ms accepting resumes unless stop
        // was requested.
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
        timer->async_wait([this, timer](const asio::error_code&) {
            if (!stopped_) acceptOnWorker();
        });
    }

    std::shared_ptr<TokenStore> store_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    double idleSeconds_;
    std::function<void(const std::string&)> onFailure_;
    bool failed_ = false;
    bool stopped_ = false;
    std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
    // Weak pointers, so this queue never keeps a connection alive.
    std::deque<std::weak_ptr<Connection>> live_; // oldest first
    std::thread worker_;
};

OTelReceiver::OTelReceiver(std::shared_ptr<TokenStore> store, int port, double idleSeconds)
    : impl_(std::make_unique<Impl>(std::move(store), port, idleSeconds)) {}

OTelReceiver::~OTelReceiver() = default;

void OTelReceiver::start(std::function<void(const std::string&)> onFailure) { impl_->start(std::move(onFailure)); }

void OTelReceiver::stop() { impl_->stop(); }

int OTelReceiver::port() const { return impl_->port(); }

} // namespace pellux

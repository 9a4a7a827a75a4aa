#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellux {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeout = 10; ///< seconds for the whole request
    /// Checked while the request runs; true abandons it as a failure.
    std::function<bool()> cancelled;
};

/// What came back: a status (0 when no complete HTTP response arrived, even
/// if its status line did), the body when there was one, and the transport
/// error when the request failed.
struct HttpResponse {
    long status = 0;
    std::optional<std::string> body;
    std::optional<std::string> error;
};

/// A blocking HTTP client with a per-request time-out.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    /// Performs a POST and blocks until it completes or times out.
    virtual HttpResponse post(const HttpRequest& request) = 0;

    /// The libcurl client (proxies are bypassed: the display is on the local network).
    static std::shared_ptr<HttpClient> standard();
    /// Whether `url` parses as an http URL.
    static bool isValidURL(const std::string& url);
};

} // namespace pellux

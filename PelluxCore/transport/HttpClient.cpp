/*
 * Sends blocking HTTP POSTs through libcurl's easy interface and checks URLs with libcurl's URL
 * parser. Each post builds a fresh easy handle and collects the reply body into a string through a
 * write callback. A progress callback that polls the request's cancel check can abandon the
 * transfer partway. A transfer libcurl does not finish cleanly yields only an error text and
 * status 0, so any nonzero status a caller sees comes with a complete answer.
 */
#include "transport/HttpClient.hpp"

#include <mutex>

#include <curl/curl.h>

namespace pellux {

namespace {

// libcurl's global setup runs once per process, before the first easy handle, whichever thread
// posts first.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full byte count tells libcurl every byte was taken; any smaller value would abort
// the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A nonzero return makes libcurl abort the transfer, so a cancel check returning true ends post
// with an error; an empty function never cancels.
int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    return (*cancelled && (*cancelled)()) ? 1 : 0;
}

class CurlHttpClient : public HttpClient {
public:
    HttpResponse post(const HttpRequest& request) override {
        initialiseCurl();
        HttpResponse response;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) {
            response.error = "could not start an HTTP request";
            return response;
        }
        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
        headers = curl_slist_append(headers, "Expect:"); // no 100-continue round trip
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

        std::string body;
        char errorText[CURL_ERROR_SIZE] = {};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl reads the body from this pointer during perform without copying it, so
        // request.body must stay alive until curl_easy_perform returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        // Seconds become milliseconds for the whole transfer: the default 10 gives 10000.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout * 1000));
        // libcurl is told not to use signals for its time-outs, which it needs when other threads
        // are running.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
        if (request.cancelled) {
            // libcurl only calls the transfer-info callback with the progress meter on, so the
            // meter is turned on only when a cancel check exists.
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkCancelled);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.cancelled);
        }

        const CURLcode result = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A status line followed by a body that never completed (a time-out
        // or a reset mid-body) is no answer: a 2xx must not count as delivered.
        if (result != CURLE_OK) {
            // libcurl's detailed message is preferred; the generic text for the result code is
            // used when it wrote none.
            response.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
            return response;
        }
        response.status = status;
        response.body = std::move(body);
        return response;
    }
};

} // namespace

std::shared_ptr<HttpClient> HttpClient::standard() { return std::make_shared<CurlHttpClient>(); }

// True only when libcurl parses the whole text as a URL and finds a non-empty host in it.
bool HttpClient::isValidURL(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return false;
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    const bool hasHost = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
                         host[0] != '\0';
    curl_free(host);
    return hasHost;
}

} // namespace pellux

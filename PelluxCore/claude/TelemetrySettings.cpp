#include "claude/TelemetrySettings.hpp"

#include <cctype>
#include <optional>

namespace pellux::TelemetrySettings {

namespace {

// The variables read from the env object; each metrics-specific one takes precedence over its
// general counterpart when both are set.
constexpr const char* kExporter = "OTEL_METRICS_EXPORTER";
constexpr const char* kProtocol = "OTEL_EXPORTER_OTLP_PROTOCOL";
constexpr const char* kMetricsProtocol = "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL";
constexpr const char* kEndpoint = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr const char* kMetricsEndpoint = "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT";

/// Where an OTLP/HTTP exporter sends metrics when no endpoint is set.
constexpr std::string_view kDefaultEndpoint = "http://localhost:4318/v1/metrics";
// Compared with the receiver's port to tell whether the default endpoint above already reaches it.
constexpr int kDefaultPort = 4318;

// Strips ASCII whitespace at both ends; empty or all-blank text gives "". E.g. " otlp \n" becomes
// "otlp".
std::string trimmed(std::string_view text) {
    const char* blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "";
    const std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Lower-cases byte by byte, casting through unsigned char so std::tolower never receives a
// negative value for bytes above 127.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

/// The variable's text, trimmed; nothing when unset, empty or not text.
std::optional<std::string> setting(const Json& env, const char* key) {
    const auto value = stringMember(env, key);
    if (!value) return std::nullopt;
    std::string text = trimmed(*value);
    // A value of only blanks counts as unset, so "  " neither causes nor prevents any finding.
    if (text.empty()) return std::nullopt;
    return text;
}

// The parts of an endpoint that decide whether it reaches the receiver; user info, query and
// fragment are dropped.
struct Url {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
};

/// An absolute http(s) URL's parts, the scheme and host in lower case;
/// nothing for anything else.
std::optional<Url> parseUrl(std::string_view text) {
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    Url url;
    url.scheme = lower(std::string(text.substr(0, schemeEnd)));
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(schemeEnd + 3);
    // The authority ends at the first '/', '?' or '#'; when there is none, all the rest is
    // authority and the path becomes "/".
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    path = path.substr(0, path.find_first_of("?#"));
    url.path = path.empty() ? "/" : std::string(path);
    // User info is dropped by keeping what follows the last '@'.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view portText;
    // A bracketed literal keeps its brackets in the host, e.g. "[::1]:4318" gives host "[::1]" and
    // port 4318; anything after ']' other than a colon-led port rejects the URL.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = lower(std::string(authority.substr(0, close + 1)));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::nullopt;
        if (!after.empty()) portText = after.substr(1);
    } else {
        // Without brackets, the first colon splits the host from the port.
        const std::size_t colon = authority.find(':');
        url.host = lower(std::string(authority.substr(0, colon)));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (url.host.empty()) return std::nullopt;
    // A missing port, or an empty one after a colon, takes the scheme's default: 443 for https, 80
    // for http.
    if (portText.empty()) {
        url.port = url.scheme == "https" ? 443 : 80;
        return url;
    }
    // At most five characters, each checked to be a digit, so the sum stays within int; e.g.
    // "4318" builds 4, 43, 431, 4318.
    if (portText.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    url.port = port;
    return url;
}

/// The receiver listens on 127.0.0.1 alone; "localhost" reaches it too.
bool isLoopbackName(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

std::string receiverUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1/metrics"; }

std::string assignment(const std::string& variable, const std::string& value) { return variable + "=" + value; }

/// Where the metrics go and whether that is Pellux's receiver. `elsewhere`
/// is set when they go to another server (a Collector, a vendor).
std::optional<Finding> endpointFinding(const Json& env, int port, bool overHttp, bool exportsOtlp, bool& elsewhere) {
    // Cleared first so the caller sees false whenever no finding reports another server.
    elsewhere = false;
    const std::string ours = receiverUrl(port);
    const std::string fix = assignment(kMetricsEndpoint, ours);
    const auto specific = setting(env, kMetricsEndpoint);
    const auto general = setting(env, kEndpoint);
    if (!specific && !general) {
        // Only an OTLP/HTTP exporter's default address is certain; gRPC's
        // goes to port 4317, which the protocol's finding deals with.
        if (!overHttp || !exportsOtlp) return std::nullopt;
        // With no endpoint set, only the port decides: e.g. port 4318 works, while port 5000 fails
        // and the text suggests the metrics-endpoint assignment.
        if (port == kDefaultPort)
            return Finding{kMetricsEndpoint, "", Finding::Verdict::works,
                           "no OTLP endpoint set: Claude Code sends to " + std::string(kDefaultEndpoint) +
                               ", Pellux's receiver"};
        return Finding{kMetricsEndpoint, "", Finding::Verdict::fails,
                       "no OTLP endpoint set: Claude Code sends to " + std::string(kDefaultEndpoint) +
                           ", but Pellux listens on port " + std::to_string(port) + "; set " + fix};
    }
    // The metrics variable is used as it is; the general one gets
    // "/v1/metrics" added to it.
    const std::string variable = specific ? kMetricsEndpoint : kEndpoint;
    const std::string value = specific ? *specific : *general;
    const std::string head = assignment(variable, value);
    // A value that is not an absolute http(s) URL, such as "localhost:4318", fails outright.
    const auto url = parseUrl(value);
    if (!url) return Finding{variable, value, Finding::Verdict::fails, head + " is not an http:// address; set " + fix};
    // The receiver is recognised by loopback name and port alone; the path is checked only for the
    // metrics variable, since the general one gets the path appended.
    const bool ourPort = isLoopbackName(url->host) && url->port == port;
    if (ourPort && url->scheme != "http")
        return Finding{variable, value, Finding::Verdict::fails,
                       head + ": Pellux's receiver speaks plain HTTP, not HTTPS; set " + fix};
    if (ourPort && specific && !url->path.ends_with("/v1/metrics"))
        return Finding{variable, value, Finding::Verdict::fails,
                       head + ": Claude Code posts the metrics to this address as it is, and Pellux takes them "
                              "only at /v1/metrics; set " +
                           fix};
    if (ourPort)
        return Finding{variable, value, Finding::Verdict::works, head + ": Pellux's receiver"};
    // Any parsed URL that is not loopback at this port is a note rather than a failure, and marks
    // `elsewhere` so a gRPC protocol is judged as going to a Collector.
    elsewhere = true;
    return Finding{variable, value, Finding::Verdict::note,
                   head + " sends the metrics elsewhere: Pellux receives nothing unless a Collector there passes "
                          "them on to " +
                       ours + " (see \"" + std::string(collectorSection) + "\" in Pellux's README)"};
}

// HTTP forms work, gRPC fails unless the endpoint points elsewhere, and anything else fails. The
// comparison ignores case, but the finding quotes the value as written.
std::optional<Finding> protocolFinding(const std::optional<std::string>& specific,
                                       const std::optional<std::string>& general, bool elsewhere) {
    if (!specific && !general) return std::nullopt;
    const std::string variable = specific ? kMetricsProtocol : kProtocol;
    const std::string value = specific ? *specific : *general;
    const std::string head = assignment(variable, value);
    const std::string protocol = lower(value);
    const std::string fix = assignment(kMetricsProtocol, "http/protobuf");
    if (protocol == "http/protobuf" || protocol == "http/json")
        return Finding{variable, value, Finding::Verdict::works,
                       head + ": Pellux's receiver takes it, gzip-compressed or not"};
    if (protocol == "grpc") {
        if (elsewhere)
            return Finding{variable, value, Finding::Verdict::note,
                           head + ": fine toward a Collector, but Pellux does not serve gRPC: the Collector must "
                                  "pass the metrics on to Pellux with its otlphttp exporter"};
        return Finding{variable, value, Finding::Verdict::fails,
                       head + ": Pellux does not serve gRPC; set " + fix};
    }
    return Finding{variable, value, Finding::Verdict::fails,
                   head + " is not an OTLP protocol Pellux takes (http/protobuf or http/json); set " + fix};
}

} // namespace

// Every enumerator is named in the switch; the trailing return covers a value outside the three.
std::string_view verdictName(Finding::Verdict verdict) {
    switch (verdict) {
    case Finding::Verdict::works: return "works";
    case Finding::Verdict::note: return "note";
    case Finding::Verdict::fails: return "fails";
    }
    return "note";
}

std::vector<Finding> check(const Json& env, int port) {
    std::vector<Finding> findings;
    // A non-object env, e.g. an array, gives no findings.
    if (!env.is_object()) return findings;

    bool exportsOtlp = false;
    if (const auto exporters = setting(env, kExporter)) {
        std::string_view rest = *exporters;
        // Splits the list on commas and trims each entry, so "console, OTLP" counts as exporting
        // otlp.
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (lower(trimmed(rest.substr(0, comma))) == "otlp") exportsOtlp = true;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        if (!exportsOtlp) {
            // A lone "none" is replaced by "otlp"; any other list gets otlp prepended, e.g.
            // "console" becomes "otlp,console".
            const std::string suggested = lower(*exporters) == "none" ? "otlp" : "otlp," + *exporters;
            findings.push_back({kExporter, *exporters, Finding::Verdict::fails,
                                assignment(kExporter, *exporters) +
                                    ": Claude Code sends no OTLP metrics, so Pellux receives none; add otlp (" +
                                    assignment(kExporter, suggested) + ")"});
        }
    }

    const auto specificProtocol = setting(env, kMetricsProtocol);
    const auto generalProtocol = setting(env, kProtocol);
    // The effective protocol: the metrics variable, else the general one, else "", which is not
    // HTTP, so with no protocol and no endpoint set no endpoint finding is made.
    const std::string protocol = lower(specificProtocol.value_or(generalProtocol.value_or("")));
    bool elsewhere = false;
    const bool overHttp = protocol == "http/protobuf" || protocol == "http/json";
    // The endpoint is judged first because its `elsewhere` result decides the gRPC verdict; the
    // protocol finding is still pushed ahead of it, so findings come in the order exporter,
    // protocol, endpoint.
    auto endpoint = endpointFinding(env, port, overHttp, exportsOtlp, elsewhere);
    if (auto found = protocolFinding(specificProtocol, generalProtocol, elsewhere)) findings.push_back(std::move(*found));
    if (endpoint) findings.push_back(std::move(*endpoint));
    return findings;
}

std::vector<Finding> checkSettings(const Json& settings, int port) {
    // A null result means the settings hold no "env" member, which gives no findings.
    const Json* env = member(settings, "env");
    return env != nullptr ? check(*env, port) : std::vector<Finding>{};
}

} // namespace pellux::TelemetrySettings

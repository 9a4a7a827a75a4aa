/*
 * Small helpers for the board's HTTP view: a header lookup that yields "" when absent, and a
 * plain-text response builder.
 */
#include "Http.hpp"

namespace pellux::display::Http {

std::string Request::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? "" : it->second;
}

Response text(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

} // namespace pellux::display::Http

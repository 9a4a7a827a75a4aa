#pragma once

#include <string_view>

/// The Host-header rule of the servers on a loopback address (the control
/// panel, the virtual display). Any web page the user opens can reach such
/// a server: after its name server re-points the page's own name at
/// 127.0.0.1 (DNS rebinding), the browser treats the server's answers as
/// the page's. Such a request still names the page in its Host header, so a
/// server on a loopback address answers only requests that name it.
namespace pellux::HostHeader {

/// Whether `host`, a request's Host header, names the server listening on
/// `ownAddress` ("HOST:PORT" as `ListenAddress::text` writes it): the same
/// text in any case (without ":80" on port 80, as browsers send it), or
/// "localhost:PORT" for a server on 127.0.0.1:PORT, a name no web page's
/// name server can re-point. Another name, another port or no header at
/// all do not.
bool names(std::string_view host, std::string_view ownAddress);

} // namespace pellux::HostHeader

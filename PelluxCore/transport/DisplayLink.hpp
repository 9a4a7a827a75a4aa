#pragma once

#include <functional>
#include <string_view>

#include "foundation/Json.hpp"

namespace pellux {

/// One road to the display board, USB serial or Wi-Fi: what the engine
/// needs to push a display document without knowing which road it took.
class DisplayLink {
public:
    virtual ~DisplayLink() = default;

    /// "usb" or "wifi": the road's name in the engine's log and status.
    virtual std::string_view transport() const = 0;
    /// Delivers one display document and waits for the board to take it;
    /// throws `TransportError` with the reason otherwise.
    virtual void send(const Json& document) = 0;
    /// Checked while a delivery waits; true abandons it (the engine stopping).
    virtual void setCancel(std::function<bool()> cancelled) = 0;
};

} // namespace pellux

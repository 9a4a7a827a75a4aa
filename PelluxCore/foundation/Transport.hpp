#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pellux {

/// Which link feeds the display. A settings file may hold any other text;
/// such a value reaches no display at all, and saving writes it back as it
/// was (see `Config::unrecognizedTransport`).
enum class Transport { automatic, serial, wifi, unrecognized };

inline constexpr std::array<Transport, 3> allTransports = {Transport::automatic, Transport::serial, Transport::wifi};

/// "auto", "serial" or "wifi": stored in the settings, also its id. ""
/// for `unrecognized`, which has no text of its own.
inline std::string rawValue(Transport t) {
    switch (t) {
    case Transport::automatic: return "auto";
    case Transport::serial: return "serial";
    case Transport::wifi: return "wifi";
    case Transport::unrecognized: return "";
    }
    return "";
}

inline std::string title(Transport t) {
    switch (t) {
    case Transport::automatic: return "Automatic (USB, else Wi-Fi)";
    case Transport::serial: return "USB only";
    case Transport::wifi: return "Wi-Fi only";
    case Transport::unrecognized: return "None";
    }
    return "None";
}

/// The transport a settings text names; `unrecognized` for any other text.
inline Transport transportFromRaw(std::string_view raw) {
    for (const auto t : allTransports)
        if (rawValue(t) == raw) return t;
    return Transport::unrecognized;
}

/// Whether the display may be fed over USB.
inline bool allowsSerial(Transport t) { return t == Transport::automatic || t == Transport::serial; }
/// Whether the display may be fed over Wi-Fi.
inline bool allowsWifi(Transport t) { return t == Transport::automatic || t == Transport::wifi; }

} // namespace pellux

#include "panel/PanelLocation.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "foundation/JSONFile.hpp"

namespace pellux::PanelLocation {

namespace {

/// The name every engine gives its process (see `runEngine`).
constexpr std::string_view engineName = "Pellux";

/// Whether `pid` is a running engine: a crashed engine's id may since have
/// gone to another program.
bool isRunningEngine(pid_t pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == engineName;
}

} // namespace

void publish(const std::filesystem::path& path, const ListenAddress& address) {
    const Json record{{"address", address.text()}, {"pid", static_cast<long long>(::getpid())}};
    JSONFile::writeAtomic(JSONFile::line(record) + "\n", path, true);
}

void withdraw(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::optional<ListenAddress> find(const std::filesystem::path& path) {
    const auto record = JSONFile::readDict(path);
    if (!record) return std::nullopt;
    const auto text = stringMember(*record, "address");
    const auto pid = num(member(*record, "pid"));
    if (!text || !pid || !isRunningEngine(static_cast<pid_t>(*pid))) return std::nullopt;
    return ListenAddress::parse(*text);
}

} // namespace pellux::PanelLocation

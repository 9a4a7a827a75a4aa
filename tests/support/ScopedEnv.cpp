/*
 * Records each variable's value from before the first change, and the destructor puts those values
 * back. tzset runs after every change so the time functions re-read TZ.
 */
#include "support/ScopedEnv.hpp"

#include <cstdlib>
#include <ctime>

namespace pellux::test {

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    tzset();
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first change saves a value, so repeated sets still restore the original.
    if (saved_.count(name) != 0) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    tzset();
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
    tzset();
}

} // namespace pellux::test

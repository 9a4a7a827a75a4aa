#pragma once

#include <map>
#include <optional>
#include <string>

namespace pellux::test {

/// Sets or unsets process environment variables for one test and puts the
/// previous values back afterwards. Setting "TZ" also calls tzset().
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);

    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace pellux::test

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellux {

/// Walks a command line of "--name value" and "--name=value" options, one
/// option at a time, for programs whose options are few enough to test by
/// name. `UsageError` is the program's own error type, built from the
/// sentence that says what is wrong.
template <typename UsageError>
class OptionReader {
public:
    explicit OptionReader(const std::vector<std::string>& args) : args_(args) {}

    /// Moves to the next option; false after the last.
    bool next() {
        if (index_ >= args_.size()) return false;
        name_ = args_[index_++];
        value_.reset();
        if (const std::size_t eq = name_.find('='); name_.starts_with("--") && eq != std::string::npos) {
            value_ = name_.substr(eq + 1);
            name_.resize(eq);
        }
        return true;
    }

    /// The option's name, without any "=value".
    const std::string& name() const { return name_; }

    /// Its value: after "=", else the next argument. Throws when there is none.
    std::string value() {
        if (value_) return *value_;
        if (index_ >= args_.size()) throw UsageError(name_ + " needs a value");
        return args_[index_++];
    }

    /// Throws when an option that takes no value was given one with "=".
    void noValue() const {
        if (value_) throw UsageError(name_ + " takes no value");
    }

private:
    const std::vector<std::string>& args_;
    std::size_t index_ = 0;
    std::string name_;
    std::optional<std::string> value_;
};

} // namespace pellux

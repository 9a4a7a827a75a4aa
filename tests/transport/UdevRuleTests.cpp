// The udev rule shipped in dist/ opens exactly the boards the engine looks
// for: a vendor id in one list and not the other is a board that is found
// but cannot be opened, or a device taken from ModemManager for nothing.
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "transport/SerialLink.hpp"

namespace pellux {
namespace {

std::string ruleFile() {
    std::ifstream in(PELLUX_UDEV_RULE_PATH);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UdevRule, NamesExactlyTheVendorIDsTheEngineAccepts) {
    const auto text = ruleFile();
    ASSERT_FALSE(text.empty()) << PELLUX_UDEV_RULE_PATH;

    std::set<int> inRule;
    std::istringstream lines(text);
    std::string line;
    const std::regex vendor(R"re(ATTRS\{idVendor\}=="([0-9a-f]{4})")re");
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, vendor)) << "a rule without a vendor id: " << line;
        EXPECT_TRUE(inRule.insert(std::stoi(m[1], nullptr, 16)).second) << "named twice: " << line;
        // Only serial ports, opened to the user at the seat and kept from
        // ModemManager's probing.
        EXPECT_NE(line.find(R"(SUBSYSTEM=="tty")"), std::string::npos) << line;
        EXPECT_NE(line.find(R"(TAG+="uaccess")"), std::string::npos) << line;
        EXPECT_NE(line.find(R"(ENV{ID_MM_DEVICE_IGNORE}="1")"), std::string::npos) << line;
    }
    const std::set<int> accepted(SerialLink::espVendorIDs.begin(), SerialLink::espVendorIDs.end());
    EXPECT_EQ(inRule, accepted);
}

} // namespace
} // namespace pellux

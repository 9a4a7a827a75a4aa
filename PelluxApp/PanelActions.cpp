#include "PanelApi.hpp"

#include "foundation/JSONFile.hpp"

namespace pellux {

namespace {

PanelApi::Response notYet() { return {501, "application/json", R"({"ok":false,"error":"not available yet"})"}; }

} // namespace

PanelApi::Response PanelApi::settings() { return notYet(); }
PanelApi::Response PanelApi::saveSettings(const Json&) { return notYet(); }
PanelApi::Response PanelApi::hook() { return notYet(); }
PanelApi::Response PanelApi::changeHook(const Json&) { return notYet(); }
PanelApi::Response PanelApi::pair() { return notYet(); }

} // namespace pellux

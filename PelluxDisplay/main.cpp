// pellux-display: a virtual Pellux display board for Linux.

#include <string>
#include <vector>

#include "VirtualDisplay.hpp"

int main(int argc, char** argv) { return pellux::display::runMain(std::vector<std::string>(argv + 1, argv + argc)); }

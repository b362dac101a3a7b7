// halvern_app: the desktop agent.

#include <string>
#include <vector>

#include "app/src/start/startup/sequence.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    halvern::app::startup::run(args);
}

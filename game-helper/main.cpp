// halvern-game-helper: started by its scheduled task at logon, with no
// window, console or command line.

#include "game-helper/startup/helper_run.hpp"

int main(int argc, char** argv) { return halvern::game_helper::helper_main(argc, argv); }

#include "live_streamer.h"

int main(int argc, char** argv) { return live_streamer_main(argc, argv); }

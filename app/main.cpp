// vantrel: runs the recompiled BIOS and game on the emulated machine.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::printf("usage: %s [--bios path] [--game game.toml] [--disc image] [--headless]\n",
              argc > 0 && argv[0] ? argv[0] : "vantrel");
  return 0;
}

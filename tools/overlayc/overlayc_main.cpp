/*
 * Hands the command line to overlayc_main and returns its exit code.
 */
#include "tools/overlayc/overlayc.h"

int main(int argc, char** argv) { return overlayc_main(argc, argv); }

// vantrel_movie_encode OUT
// Writes the demo's movie file (generated frames, see movie_encode.h).
#include <cstdio>
#include <string>

#include "tools/audio/audio_io.h"
#include "tools/movie/movie_encode.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantrel_movie_encode OUT\n");
    return 2;
  }
  std::string error;
  if (!audio_encode::write_file_replacing(argv[1], movie_encode::movie_file(), error)) {
    std::fprintf(stderr, "vantrel_movie_encode: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

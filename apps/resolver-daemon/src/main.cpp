#include <cstdio>
#include <cstring>

// Placeholder entry point until the command line lands.
int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("tarndnsd %s\n", TARNDNS_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: tarndnsd -V\n");
  return 2;
}

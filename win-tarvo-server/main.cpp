// win-tarvo-server: the local inference server.
#include <cstdio>

int main() {
  std::fputs("[mlx-tarvo] error: no serving path is built into this binary yet\n", stderr);
  return 1;
}

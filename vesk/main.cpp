// vesk: the terminal coding agent.
#include <cstdio>

int main() {
  std::fputs("error: vesk is not built yet\n", stderr);
  return 1;
}

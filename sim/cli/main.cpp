#include <cstdio>
int main() {
    std::fprintf(stderr, "boardsim: not built yet\n");
    return 2;
}

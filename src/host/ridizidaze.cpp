// Program entry.
#include <cstdio>

int main() {
    std::puts("Ruvia Davov 0.9.2 (Beta)");
    return 0;
}

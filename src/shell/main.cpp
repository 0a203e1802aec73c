/*
 * Prints the program's name and version, then exits with success.
 */
#include <cstdio>

int main() {
    std::puts("velmora 0.1.5");
    return 0;
}

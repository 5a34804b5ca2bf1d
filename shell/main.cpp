// The program's entry point. The window is not built yet: start the back end and say so.
#include "app/app.h"

#include <cstdio>

int main() {
    std::fprintf(stderr, "Vorlantique failed to start: the window is not available in this build\n");
    return 1;
}

// The program's entry point: the window over the page compiled into the program.
#include "shell/assets.h"
#include "shell/window.h"

int main() {
    vrlq::shell::run({
        .assets = [](std::string_view path) { return vrlq::assets::serve(path); },
        .commands = vrlq::all_commands(),
    });
}

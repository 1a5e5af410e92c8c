// varnelo-mail's entry: main hands control to the shell's run.
#include "shell/app.h"

int main(int argc, char** argv) { return vn::shell::run(argc, argv); }

#include "cli/root.h"

int main(int argc, char** argv) { return cli::Execute(argc, argv); }

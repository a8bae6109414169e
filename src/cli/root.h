#pragma once
namespace cli {
// Builds the application object and the command tree, runs the command; returns the exit status.
int Execute(int argc, char** argv);
}  // namespace cli

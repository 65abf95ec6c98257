/*
 * Passes the command line to app::Main and returns its exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return app::Main(std::vector<std::string>(argv, argv + argc)); }

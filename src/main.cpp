/*
 * Entry point that passes the command-line arguments to velmora::app::run and returns its result
 * as the exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return velmora::app::run(argc, argv); }

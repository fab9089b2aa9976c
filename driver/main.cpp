/*
 * Hands the command line to run_rtusim and returns its exit status.
 */
#include "driver/startup.h"

int main(int argc, char** argv) {
  return rtusim::run_rtusim(argc, argv);
}

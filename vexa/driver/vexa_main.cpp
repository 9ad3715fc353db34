/*
 * Entry point: passes the arguments to pi_main and returns its result.
 */
#include "driver/vexa.h"

int main(int argc, char **argv) { return pi_main(argc, argv); }

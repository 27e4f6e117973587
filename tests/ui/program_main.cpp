// The program's own entry, compiled under another name so that the page-test program can point
// the configuration at fakes first and then run it unchanged.
#define main brenx_program_main
#include "main.cpp"

#include "agent/entry.h"

int main(int argc, char** argv) { return pelio::captureMain(argc, argv); }

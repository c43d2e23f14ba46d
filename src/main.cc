// The program's entry: the process around run (real_main.h), with the
// exchange's default options.
#include "real_main.h"

int main(int argc, char** argv) { return velquarn::realMain(argc, argv, {}); }

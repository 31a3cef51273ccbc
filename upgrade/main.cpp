#include "upgrade_run.h"

int main(int argc, char** argv) { upgrade_run(argc, argv); }

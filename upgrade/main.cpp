#include "upgrade_run.h"

#ifdef _WIN32
// Wide arguments, so that a path with any letters in it arrives whole.
int wmain(int argc, wchar_t** argv) { upgrade_run(argc, argv); }
#else
int main(int argc, char** argv) { upgrade_run(argc, argv); }
#endif

// The library's entry routine. The library keeps no global state, so there is
// nothing to set up or tear down for processes or threads.
#if defined(_WIN32)

#include "os/WinTypes.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

#endif

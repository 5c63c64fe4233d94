// Another program that has a file open and lets no one else use it, for the Windows
// program's tests under wine: "hold-open FILE READY RELEASE" opens FILE with no
// sharing, makes the file READY, and holds FILE until RELEASE appears (a minute at
// most, so that no failed test leaves it running).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const HANDLE held = ::CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    const HANDLE ready = ::CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ::CloseHandle(ready);
    for (int waited = 0; waited < 600 && ::GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++waited)
        ::Sleep(100);
    ::CloseHandle(held);
    return 0;
}

// Per-thread error state: the last code with the file and line that set it.
#include "braxplatform.h"

#include <cstring>

namespace {
struct ErrState {
    int code = 0;
    int line = 0;
    char file[256] = "";
};
thread_local ErrState g_err;
}  // namespace

extern "C" {

void BLIBCErrSetEx(int code, const char *szFile, int line)
{
    g_err.code = code;
    g_err.line = line;
    const char *base = szFile ? std::strrchr(szFile, '/') : nullptr;
    const char *name = base ? base + 1 : (szFile ? szFile : "");
    std::strncpy(g_err.file, name, sizeof(g_err.file) - 1);
    g_err.file[sizeof(g_err.file) - 1] = '\0';
}

int BLIBCErrGet(void) { return g_err.code; }
const char *BLIBCErrorGetFile(void) { return g_err.file; }
int BLIBCErrorGetLine(void) { return g_err.line; }

}  // extern "C"

// JSON text to map and back.
#include <cstdlib>
#include <string>

#include "braxsysnotify.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("BRAX_LOG_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    SzHash *map = BLIBCSzHashAlloc(512);
    if (!map)
        return 0;
    // The parser sees the text only up to its first NUL. A failed parse may leave pairs in the
    // map, so it is freed on either result.
    if (BRAXJsonStringToHash(text.c_str(), &map) == 0) {
        char *json = nullptr;
        if (BRAXHashToJsonString(&map, &json) == 0) {
            SzHash *back = BLIBCSzHashAlloc(512);
            // Neither this result nor the pairs are compared; the second parse only has to run
            // through.
            BRAXJsonStringToHash(json, &back);
            BLIBCSzHashFree(back);
        }
        std::free(json);
    }
    BLIBCSzHashFree(map);
    return 0;
}

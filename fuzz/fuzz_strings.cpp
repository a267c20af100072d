// Strings file parser: any bytes as a file, searched for a fixed tag and for
// the tag its first line names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "braxsysnotify.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("BRAX_LOG_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    // The input has no terminator, so strnlen keeps the read within size.
    std::string firstLine(text, strnlen(text, size));
    firstLine = firstLine.substr(0, firstLine.find('\n'));
    // The name runs to the last bracket: "[a]b]" gives "a]b". Without a closing bracket the rest
    // of the line is taken, so "[abc" gives "abc".
    std::string tag = firstLine.size() > 2 && firstLine[0] == '[' ? firstLine.substr(1, firstLine.rfind(']') - 1)
                                                                   : firstLine;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp)
        return 0;
    NString *rec = BRAXNotifyStringNew();
    BRAXNotifyStringGetByFp(fp, "TestMail", rec);
    // The same record is filled twice, so this parse also has to replace what the first one left.
    BRAXNotifyStringGetByFp(fp, tag.c_str(), rec);
    if (rec->content) {
        SzHash *params = BLIBCSzHashAlloc(512);
        BLIBCSzHashSetValue(&params, "%HOSTNAME%", "nas");
        // This value contains its own key, so replacement would never settle without a limit on
        // the passes.
        BLIBCSzHashSetValue(&params, "%A%", "x%A%");
        BLIBCSzHashSetValue(&params, "%", "%%");
        BRAXNotifyParamReplace(rec, params);
        BLIBCSzHashFree(params);
    }
    BRAXNotifyStringFree(rec);
    std::fclose(fp);
    return 0;
}

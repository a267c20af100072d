// Small list and map helpers of the text subsystem.
#include "text_internal.h"

namespace brax::text {

ListPtr Split(const char *szText, const char *szDelim, int capacity)
{
    SzList *list = BLIBCSzListAlloc(capacity);
    // The call gets the list's address and may change the pointer, so the free below and the
    // ListPtr use its value after the call.
    if (list && BLIBCStrSep(szText, szDelim, &list) < 0) {
        BLIBCSzListFree(list);
        list = nullptr;
    }
    return ListPtr(list);
}

ListPtr Keys(const SzHash *pHash)
{
    constexpr int kListCapacity = 512;
    SzList *list = pHash ? BLIBCSzListAlloc(kListCapacity) : nullptr;
    // A null map leaves the list null, which skips this step and returns an empty ListPtr.
    if (list && BLIBCSzHashEnumKey(pHash, &list) < 0) {
        BLIBCSzListFree(list);
        list = nullptr;
    }
    return ListPtr(list);
}

int AddIfAbsent(SzHash **ppHash, const char *szKey, const char *szValue)
{
    // An existing key keeps its old value, and the result is 0 just as for a new pair.
    if (BLIBCSzHashGetValue(*ppHash, szKey))
        return 0;
    return BLIBCSzHashSetValue(ppHash, szKey, szValue) < 0 ? -1 : 0;
}

}  // namespace brax::text

// SzList: growable list of heap strings with a public item count.
#include "braxplatform.h"
#include "platform_internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {

SzList *BLIBCSzListAlloc(int nInit)
{
    auto *l = static_cast<SzList *>(std::calloc(1, sizeof(SzList)));
    if (!l) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return nullptr;
    }
    l->nAlloc = nInit > 0 ? nInit : 16;
    l->ppItem = static_cast<char **>(std::calloc(static_cast<size_t>(l->nAlloc), sizeof(char *)));
    if (!l->ppItem) {
        std::free(l);
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return nullptr;
    }
    return l;
}

const char *BLIBCSzListGet(const SzList *pList, int idx)
{
    if (!pList || idx < 0 || idx >= pList->nItem)
        return nullptr;
    return pList->ppItem[idx];
}

int BLIBCSzListFind(const SzList *pList, const char *szItem)
{
    if (!pList || !szItem)
        return -1;
    for (int i = 0; i < pList->nItem; ++i)
        if (std::strcmp(pList->ppItem[i], szItem) == 0)
            return i;
    return -1;
}

int BLIBCSzListPush(SzList **ppList, const char *szItem)
{
    if (!ppList || !*ppList || !szItem) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    SzList *l = *ppList;
    if (l->nItem == l->nAlloc) {
        int grown = l->nAlloc * 2;
        auto *items = static_cast<char **>(std::realloc(l->ppItem, static_cast<size_t>(grown) * sizeof(char *)));
        if (!items) {
            BRAX_ERR_SET(BLIBC_ERR_NOMEM);
            return -1;
        }
        l->ppItem = items;
        l->nAlloc = grown;
    }
    char *copy = strdup(szItem);
    if (!copy) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    l->ppItem[l->nItem++] = copy;
    return 0;
}

int BLIBCSzListRemove(SzList *pList, int idx)
{
    if (!pList || idx < 0 || idx >= pList->nItem) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    std::free(pList->ppItem[idx]);
    std::memmove(&pList->ppItem[idx], &pList->ppItem[idx + 1],
                 static_cast<size_t>(pList->nItem - idx - 1) * sizeof(char *));
    --pList->nItem;
    return 0;
}

void BLIBCSzListFree(SzList *pList)
{
    if (!pList)
        return;
    for (int i = 0; i < pList->nItem; ++i)
        std::free(pList->ppItem[i]);
    std::free(pList->ppItem);
    std::free(pList);
}

}  // extern "C"

// SzHash: string-to-string map that remembers insertion order.
#include "braxplatform.h"
#include "platform_internal.h"

#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct SzHash {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::unordered_map<std::string, size_t> index;
};

extern "C" {

SzHash *BLIBCSzHashAlloc(int nCapacity)
{
    try {
        auto *h = new SzHash;
        size_t cap = nCapacity > 0 ? static_cast<size_t>(nCapacity) : 16;
        h->pairs.reserve(cap);
        h->index.reserve(cap);
        return h;
    } catch (...) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return nullptr;
    }
}

void BLIBCSzHashFree(SzHash *pHash) { delete pHash; }

const char *BLIBCSzHashGetValue(const SzHash *pHash, const char *szKey)
{
    if (!pHash || !szKey)
        return nullptr;
    try {
        auto it = pHash->index.find(szKey);
        return it == pHash->index.end() ? nullptr : pHash->pairs[it->second].second.c_str();
    } catch (...) {
        return nullptr;
    }
}

int BLIBCSzHashSetValue(SzHash **ppHash, const char *szKey, const char *szValue)
{
    if (!ppHash || !*ppHash || !szKey) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    SzHash *h = *ppHash;
    try {
        const char *value = szValue ? szValue : "";
        auto it = h->index.find(szKey);
        if (it != h->index.end()) {
            h->pairs[it->second].second = value;
            return 0;
        }
        h->pairs.emplace_back(szKey, value);
        try {
            h->index.emplace(szKey, h->pairs.size() - 1);
        } catch (...) {
            h->pairs.pop_back();
            throw;
        }
        return 0;
    } catch (...) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
}

int BLIBCSzHashRemoveKey(SzHash *pHash, const char *szKey)
{
    if (!pHash || !szKey) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    try {
        auto it = pHash->index.find(szKey);
        if (it == pHash->index.end())
            return 0;
        size_t pos = it->second;
        pHash->index.erase(it);
        pHash->pairs.erase(pHash->pairs.begin() + static_cast<std::ptrdiff_t>(pos));
        for (auto &e : pHash->index)
            if (e.second > pos)
                --e.second;
        return 0;
    } catch (...) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
}

int BLIBCSzHashEnumKey(const SzHash *pHash, SzList **ppList)
{
    if (!pHash || !ppList) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    if (!*ppList && !(*ppList = BLIBCSzListAlloc(BLIBCSzHashCount(pHash) + 1)))
        return -1;
    for (const auto &p : pHash->pairs)
        if (BLIBCSzListPush(ppList, p.first.c_str()) < 0)
            return -1;
    return static_cast<int>(pHash->pairs.size());
}

int BLIBCSzHashCount(const SzHash *pHash)
{
    return pHash ? static_cast<int>(pHash->pairs.size()) : -1;
}

}  // extern "C"

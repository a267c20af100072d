// String helpers: splitting, trimming, a growing heap string, bounded
// in-place replacement.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>

#include "svcconf.h"

namespace {

// The pieces of szStr between any characters of szDelim, empty ones too.
template <class F>
void ForEachPiece(const char *szStr, const char *szDelim, F &&f)
{
    // p is the start of the current piece and n its length up to a delimiter or the closing NUL.
    // "a,,b" gives "a", "" and "b", a trailing delimiter gives a last empty piece, and an empty
    // string gives one empty piece. The walk ends early when f returns false.
    const char *p = szStr;
    for (;;) {
        size_t n = std::strcspn(p, szDelim);
        if (!f(p, n) || p[n] == '\0')
            return;
        p += n + 1;
    }
}

}  // namespace

extern "C" {

int BLIBCStrSep(const char *szStr, const char *szDelim, SzList **ppList)
{
    BRAX_CHECK_ARG(szStr && szDelim && ppList, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        if (!*ppList && !(*ppList = BLIBCSzListAlloc(16))) {
            BRAX_ERR_SET(BLIBC_ERR_NOMEM);
            return -1;
        }
        int count = 0;
        bool ok = true;
        ForEachPiece(szStr, szDelim, [&](const char *p, size_t n) {
            // A piece is not NUL-terminated inside szStr, hence the temporary string.
            ok = BLIBCSzListPush(ppList, std::string(p, n).c_str()) == 0;
            count += ok;
            return ok;
        });
        // After a failed push the pieces pushed before it stay in the list.
        return ok ? count : -1;
    });
}

int BLIBCStrTokIndex(const char *szStr, const char *szDelim, int idx, char *szBuf, int cbBuf)
{
    BRAX_CHECK_ARG(szStr && szDelim && idx >= 0 && szBuf && cbBuf > 0, -1);
    int i = 0;
    bool found = false;
    ForEachPiece(szStr, szDelim, [&](const char *p, size_t n) {
        // Counts pieces from 0, empty ones included: index 1 of "a,,b" is the empty piece.
        if (i++ < idx)
            return true;
        // Leaves room for the NUL. A longer piece is cut without an error, and a cbBuf of 1 yields
        // "".
        size_t len = n < static_cast<size_t>(cbBuf) - 1 ? n : static_cast<size_t>(cbBuf) - 1;
        std::memcpy(szBuf, p, len);
        szBuf[len] = '\0';
        found = true;
        return false;
    });
    if (!found) {
        BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
        return -1;
    }
    return 0;
}

char *BLIBCStrTrimSpace(char *szStr)
{
    if (!szStr)
        return szStr;
    char *b = szStr;
    // The cast is needed because isspace is undefined for negative char values. The NUL is no
    // space, so the scan stops at the end of an all-blank string.
    while (std::isspace(static_cast<unsigned char>(*b)))
        ++b;
    size_t n = std::strlen(b);
    while (n > 0 && std::isspace(static_cast<unsigned char>(b[n - 1])))
        --n;
    // Source and target overlap, which memcpy does not allow. For "  ab " b is 2 characters in and
    // n is 2. Moving the text to the front keeps the caller's pointer the right one to free.
    std::memmove(szStr, b, n);
    szStr[n] = '\0';
    return szStr;
}

int BLIBCStrCat(char **pszDst, const char *szAdd)
{
    BRAX_CHECK_ARG(pszDst && szAdd, -1);
    // *pszDst is NULL or a malloc block, as it goes to realloc; NULL counts as an empty string.
    size_t len = *pszDst ? std::strlen(*pszDst) : 0;
    size_t add = std::strlen(szAdd);
    size_t need = len + add + 1;
    // The block may be larger than asked for; grow geometrically beyond it so
    // many appends cost linear time.
    size_t have = *pszDst ? malloc_usable_size(*pszDst) : 0;
    if (need > have) {
        size_t want = need > 2 * have ? need : 2 * have;
        if (want < 64)
            want = 64;
        // The result goes into p first: when realloc fails, the old block is still valid and
        // *pszDst still points to it.
        char *p = static_cast<char *>(std::realloc(*pszDst, want));
        if (!p) {
            BRAX_ERR_SET(BLIBC_ERR_NOMEM);
            return -1;
        }
        if (!*pszDst)
            p[0] = '\0';
        *pszDst = p;
    }
    std::memcpy(*pszDst + len, szAdd, add + 1);
    return 0;
}

int BLIBCStrReplace(char *szBuf, const char *szFrom, const char *szTo, int nMax, int cbBuf)
{
    BRAX_CHECK_ARG(szBuf && szFrom && *szFrom && szTo && nMax >= 0 && cbBuf > 0, -1);
    // Checked before szBuf is read as a string, so that the copy below cannot run past cbBuf.
    bool terminated = std::memchr(szBuf, '\0', static_cast<size_t>(cbBuf)) != nullptr;
    BRAX_CHECK_ARG(terminated, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        const std::string in(szBuf);
        const size_t fromLen = std::strlen(szFrom);
        std::string out;
        int count = 0;
        size_t pos = 0;
        // An nMax of 0 means no limit. Replacing "." by "--" in "a.b.c" with an nMax of 1 gives
        // "a--b.c" and needs a cbBuf of 7.
        for (size_t hit; (nMax == 0 || count < nMax) && (hit = in.find(szFrom, pos, fromLen)) != std::string::npos;
             pos = hit + fromLen) {
            out.append(in, pos, hit - pos).append(szTo);
            ++count;
        }
        out.append(in, pos, std::string::npos);
        // The result is built apart from szBuf, so one that does not fit leaves the buffer as it
        // was.
        if (out.size() + 1 > static_cast<size_t>(cbBuf)) {
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
            return -1;
        }
        std::memcpy(szBuf, out.c_str(), out.size() + 1);
        return count;
    });
}

}  // extern "C"

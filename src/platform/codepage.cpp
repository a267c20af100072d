// Code pages: UTF-8 validation, code page names (the three-letter language
// codes) and conversion to UTF-8 with iconv. Ids are the Windows code page
// numbers; "chs" (936) converts as GB18030, the superset of GBK.
#include "braxplatform.h"

#include <cerrno>
#include <cstring>

#include <iconv.h>
#include <strings.h>

#include "svcconf.h"

namespace {

// Several names may share an id (1252 has eleven), so the table maps names to ids but gives no
// single name for an id.
struct CodePage {
    const char *lang;
    int id;
};

// Each id listed here needs a case in IconvName; without one the name would still parse, but
// ToUtf8 would refuse the id.
const CodePage kCodePages[] = {
    {"enu", 1252}, {"fre", 1252}, {"ger", 1252}, {"ita", 1252}, {"spn", 1252}, {"nld", 1252},
    {"dan", 1252}, {"nor", 1252}, {"sve", 1252}, {"ptb", 1252}, {"ptg", 1252}, {"rus", 1251},
    {"csy", 1250}, {"hun", 1250}, {"plk", 1250}, {"trk", 1254}, {"tha", 874},  {"chs", 936},
    {"cht", 950},  {"jpn", 932},  {"krn", 949},  {"utf8", 65001}, {"utf-8", 65001},
};

const char *IconvName(int id)
{
    switch (id) {
    case 874: return "CP874";
    case 932: return "CP932";
    case 936: return "GB18030";
    case 949: return "CP949";
    case 950: return "BIG5";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1254: return "CP1254";
    case 65001: return "UTF-8";
    default: return nullptr;
    }
}

// Length of the UTF-8 sequence at s (1-4), or 0 when it is not well formed:
// no overlong forms, no surrogates, nothing above U+10FFFF.
int SequenceLength(const unsigned char *s)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    int len;
    // Range allowed for the second byte, narrowed below for four lead bytes. After E0 it starts at
    // A0, since E0 9F BF would be an overlong U+07FF; after ED it ends at 9F, since ED A0 80 would
    // be the surrogate U+D800.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        // Stray continuation bytes (80 to BF), the overlong leads C0 and C1, and F5 upwards.
        return 0;
    }
    // A terminating NUL is below lo, so a sequence cut short by the end of the string fails here
    // or in the loop, before any byte past the NUL is read.
    if (s[1] < lo || s[1] > hi)
        return 0;
    for (int i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return len;
}

int ToUtf8(int codepage, const char *szIn, char *szOut, int cbOut)
{
    BRAX_CHECK_ARG(szIn != nullptr && szOut != nullptr && cbOut > 0, -1);
    // Callers find an empty string after any later failure. The input is read after this write, so
    // the two buffers must not overlap.
    szOut[0] = '\0';
    const char *name = IconvName(codepage);
    if (!name) {
        BRAX_LOG(LOG_ERR, "%s:%d Unknown code page %d", codepage);
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    iconv_t cd = ::iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        BRAX_LOG(LOG_ERR, "%s:%d iconv_open(%s) failed. %m", name);
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    std::unique_ptr<void, int (*)(iconv_t)> own(cd, ::iconv_close);
    char *in = const_cast<char *>(szIn);
    size_t inLeft = std::strlen(szIn);
    char *out = szOut;
    size_t outLeft = static_cast<size_t>(cbOut) - 1;  // room for the final NUL
    // The second call, without input, flushes what the converter still holds. In 1252 the byte 80
    // becomes E2 82 AC, so it needs cbOut of at least 4; with 3, only two bytes are free and iconv
    // fails with E2BIG.
    if (::iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) ||
        ::iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) {
        // Saved first, because logging may change errno before it is used to pick the error code.
        int err = errno;
        szOut[0] = '\0';
        BRAX_LOG(LOG_ERR, "%s:%d Failed to convert from %s. %s", name, std::strerror(err));
        BRAX_ERR_SET(err == E2BIG ? BLIBC_ERR_BAD_ARG : BLIBC_ERR_PARSE);
        return -1;
    }
    *out = '\0';
    // Length in bytes without the NUL; empty input gives 0, which is success.
    return static_cast<int>(out - szOut);
}

}  // namespace

extern "C" {

int BLIBCUnicodeIsUTF8(const char *szText)
{
    if (!szText)
        return 0;
    const auto *s = reinterpret_cast<const unsigned char *>(szText);
    while (*s) {
        int len = SequenceLength(s);
        if (len == 0)
            return 0;
        // Cannot step over the NUL, since every byte of an accepted sequence is nonzero. An empty
        // string is valid.
        s += len;
    }
    return 1;
}

int BLIBCCodepageValueParse(const char *szName)
{
    if (szName)
        for (const CodePage &cp : kCodePages)
            if (strcasecmp(cp.lang, szName) == 0)
                return cp.id;
    BRAX_LOG(LOG_ERR, "%s:%d Unknown code page name [%s]", szName ? szName : "(null)");
    BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
    return -1;
}

int BLIBCUnicodeStrCPToUTF8(int codepage, const char *szIn, char *szOut, int cbOut)
{
    return brax::svc::Guard(-1, __func__, [&] { return ToUtf8(codepage, szIn, szOut, cbOut); });
}

}  // extern "C"

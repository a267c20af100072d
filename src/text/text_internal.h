// Internals of the notification text subsystem shared by its files (and
// its tests); not exported.
#ifndef BRAX_TEXT_INTERNAL_H
#define BRAX_TEXT_INTERNAL_H

#include <cstddef>

#include "braxsysnotify.h"
#include "common/raii.h"
#include "text/fill.h"

namespace brax::text {

struct NotifyTagId {
    const char *tag;
    const char *id;
};

constexpr size_t kNotifyTagIdCount = 207;
extern const NotifyTagId NotifyTagIdTable[kNotifyTagIdCount];

// The table's id for the tag, or nullptr.
const char *NotifyTagIdLookup(const char *szTag);

// szText split at every delimiter character (empty pieces kept) into a new
// list made with the given capacity; nullptr when the list cannot be made.
ListPtr Split(const char *szText, const char *szDelim, int capacity);
// The map's keys in its own order in a new list of capacity 512; nullptr
// when the list cannot be made or the keys cannot be listed.
ListPtr Keys(const SzHash *pHash);
// Adds the pair when the map has no such key. 0, or -1 when it cannot be added.
int AddIfAbsent(SzHash **ppHash, const char *szKey, const char *szValue);

// The values of the map filled into the three texts of the record (values
// that hold patterns first, over passes until nothing changes); body tells
// how they go into the content. 0, or -1 on a bad record.
int ParamReplace(NString *pNString, SzHash *pParams, BodyValues body);

// Frees the tag and every text field and sets valid to 0.
void NotifyStringClear(NString *pNString);

// Replaces every occurrence of the pattern in the heap string *pszText by the
// replacement (one allocation of the exact size). True when it changed.
bool ReplaceAll(char **pszText, const char *szPattern, const char *szReplacement);

// Append the external or DDNS entries to a URL list of cbList bytes. 0 / -1.
int AppendExternalUrls(char *szList, size_t cbList, int localPort, const char *szLink, bool secure);
// Replaces the URL list by "notify_http_url" (and the link) when that is set.
void AppendNotifyHttpUrl(char *szList, size_t cbList, const char *szLink);

}  // namespace brax::text

#endif

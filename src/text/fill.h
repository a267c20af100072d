// A notification's texts with the caller's values filled in, for a channel
// whose body is HTML.
#ifndef BRAX_TEXT_FILL_H
#define BRAX_TEXT_FILL_H

#include "braxsysnotify.h"

namespace brax::text {

// How the values go into the body (content) of the texts.
enum class BodyValues { kAsGiven, kHtmlEscaped };

// BRAXNotifyStringGet, the values filled into the content HTML-escaped with
// kHtmlEscaped (the template's own markup stays as it is); the subject and
// the desktop text get them as given.
int StringGetFilled(const char *szPath, const char *szTag, SzHash **ppParams, NString *pNString, BodyValues body);

}  // namespace brax::text

#endif

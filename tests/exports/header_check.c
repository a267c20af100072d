/* The exported header must be usable from plain C: this file only has to compile. */
#include "braxsysnotify.h"

int header_check_uses_records(void)
{
    NString *s = BRAXNotifyStringNew();
    BRAXNotifyStringFree(s);
    return (int)sizeof(NEvent) + (int)sizeof(NDevice) + (int)sizeof(BRAXMAIL) + (int)sizeof(BRAXSMS);
}

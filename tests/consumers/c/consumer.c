/* A C program built against an installed copy through pkg-config: a map of
 * the platform library turned into JSON by the notification library. */
#include <stdio.h>
#include <stdlib.h>

#include <braxsysnotify.h>

int main(void)
{
    SzHash *params = BLIBCSzHashAlloc(512);
    NString *texts = BRAXNotifyStringNew();
    char *json = NULL;
    int rc = 1;
    if (params && texts && BLIBCSzHashSetValue(&params, "%HOSTNAME%", "nas1") == 0 &&
        BRAXHashToJsonString(&params, &json) == 0) {
        printf("%s\n", json);
        rc = 0;
    }
    free(json);
    BRAXNotifyStringFree(texts);
    BLIBCSzHashFree(params);
    return rc;
}

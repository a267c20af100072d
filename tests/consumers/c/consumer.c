/* A C program built against an installed copy through pkg-config that calls
 * only notification functions, so it links libbraxsysnotify alone and relies
 * on the library to find the platform library beside itself. */
#include <stdio.h>

#include <braxsysnotify.h>

int main(void)
{
    NString *texts = BRAXNotifyStringNew();
    char osname[64] = "";
    int rc = 1;
    if (texts && BRAXNotifyParamGetOsname(osname, sizeof(osname)) > 0) {
        printf("%s\n", osname);
        rc = 0;
    }
    BRAXNotifyStringFree(texts);
    return rc;
}

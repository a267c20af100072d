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

    /* A recipient list as C programs hold one: built with -Werror, so a
     * warning on either call fails the build. */
    {
        BRAXMAIL mail = {0};
        char first[] = "admin@example.com";
        char *mails[] = {first};
        if (BRAXMailSetMailList(&mail, mails, 1) != 0 || BRAXMailGetMailNum(&mail) != 1)
            rc = 1;
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
        {
            const char *fixed[] = {"ops@example.com", "admin@example.com"};
            if (BRAXMailSetMailList(&mail, fixed, 2) != 0 || BRAXMailGetMailNum(&mail) != 2)
                rc = 1;
        }
#endif
        BRAXMailFree(&mail);
    }
    return rc;
}

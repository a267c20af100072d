// Uses the class-based interface and, through the package's link interface,
// the platform library.
#include <cstdio>

#include <braxsysnotify.h>

int main()
{
    sysnotify::utils::Params params;
    params.setParam("%MESSAGE%", "disk 3 & 4 = full?");
    params.urlEncodeEnabled = true;
    std::string encoded = params.getParam("%MESSAGE%", "");

    SzList *list = BLIBCSzListAlloc(4);
    if (!list)
        return 1;
    BLIBCSzListFree(list);

    BRAXWEBHOOKPROVIDER provider;
    std::printf("%s %d %s\n", encoded.c_str(), provider.port, provider.needssl ? "ssl" : "plain");
    return 0;
}

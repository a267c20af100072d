// Identity of the appliance: host name, serial numbers, MAC address.
// /usr/brax/etc/platform/identity.conf may set "hostname", "serial",
// "original_serial" and "mac"; otherwise the host name and the MAC address
// come from the system, and there is no serial number.
#include "braxplatform.h"

#include <climits>
#include <cstdio>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include "svcconf.h"

namespace {

const char kConf[] = "identity.conf";

bool Configured(const char *key, std::string &value)
{
    return brax::svc::ConfValue(kConf, key, value) && !value.empty();
}

std::string FormatMac(const unsigned char *addr)
{
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2],
                  addr[3], addr[4], addr[5]);
    return text;
}

// The hardware address of the first interface, in system order, that is not a
// loopback and has a non-zero Ethernet address.
bool SystemMac(std::string &mac)
{
    struct ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d getifaddrs failed. %m");
        return false;
    }
    std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs *)> own(list, ::freeifaddrs);
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto *ll = reinterpret_cast<const struct sockaddr_ll *>(ifa->ifa_addr);
        if (ll->sll_halen != 6)
            continue;
        bool zero = true;
        for (int i = 0; i < 6; ++i)
            zero = zero && ll->sll_addr[i] == 0;
        if (zero)
            continue;
        mac = FormatMac(ll->sll_addr);
        return true;
    }
    return false;
}

// A serial number from the settings file; a failure when none is set.
int Serial(const char *const *keys, int nKeys, char *szBuf, int cbBuf)
{
    BRAX_CHECK_ARG(szBuf != nullptr && cbBuf > 0, -1);
    std::string value;
    for (int i = 0; i < nKeys; ++i) {
        if (Configured(keys[i], value)) {
            brax::svc::CopyOut(value, szBuf, cbBuf);
            return 0;
        }
    }
    BRAX_LOG(LOG_DEBUG, "%s:%d No %s in %s", keys[0], brax::svc::ConfPath(kConf).c_str());
    BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
    return -1;
}

}  // namespace

extern "C" {

int BRAXLnxGetHostname(char *szBuf, int cbBuf)
{
    return brax::svc::Guard(-1, __func__, [&] {
        BRAX_CHECK_ARG(szBuf != nullptr && cbBuf > 0, -1);
        std::string name;
        if (!Configured("hostname", name)) {
            char host[HOST_NAME_MAX + 1] = "";
            if (::gethostname(host, sizeof(host)) != 0) {
                BRAX_LOG(LOG_ERR, "%s:%d gethostname failed. %m");
                BRAX_ERR_SET(BLIBC_ERR_FAILURE);
                return -1;
            }
            host[HOST_NAME_MAX] = '\0';
            name = host;
        }
        brax::svc::CopyOut(name, szBuf, cbBuf);
        return 0;
    });
}

int BLIBGetOriginalSerialNumber(char *szBuf, int cbBuf)
{
    // The factory serial is the current one unless a board swap recorded both.
    static const char *const kKeys[] = {"original_serial", "serial"};
    return brax::svc::Guard(-1, __func__, [&] { return Serial(kKeys, 2, szBuf, cbBuf); });
}

int BLIBGetSerialNumber(char *szBuf, int cbBuf)
{
    static const char *const kKeys[] = {"serial"};
    return brax::svc::Guard(-1, __func__, [&] { return Serial(kKeys, 1, szBuf, cbBuf); });
}

int BRAXHxinfoCloudServiceGetMacAddress(char *szBuf, int cbBuf)
{
    return brax::svc::Guard(-1, __func__, [&] {
        BRAX_CHECK_ARG(szBuf != nullptr && cbBuf > 0, -1);
        std::string mac;
        if (!Configured("mac", mac) && !SystemMac(mac)) {
            BRAX_LOG(LOG_ERR, "%s:%d No MAC address found");
            BRAX_ERR_SET(BLIBC_ERR_ROW_NOT_FOUND);
            return -1;
        }
        brax::svc::CopyOut(mac, szBuf, cbBuf);
        return 0;
    });
}

}  // extern "C"

// Network interfaces: the list of interfaces and their IPv4 configuration.
// When /usr/brax/etc/platform/interfaces exists it is the whole truth, one
// interface a line: "name flags [address [netmask]]" (flags a number of
// BLIBNET_IF_* bits, decimal or 0x hex); otherwise the system's interfaces
// (getifaddrs) are reported.
#include "braxplatform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "svcconf.h"

namespace {

const char kInterfacesFile[] = "interfaces";

// Common form for both sources, the configuration file and getifaddrs, so selection and lookup
// need not know where an entry came from. Addresses stay text here; GetIfCfg turns them into
// binary.
struct Interface {
    std::string name;
    int flags = 0;
    std::string addr;     // dotted IPv4, "" when none
    std::string netmask;  // dotted IPv4, "" when none
    // Set by FromSystem alone. Entries read from the file keep false, which is why Selected also
    // tests for the name "lo".
    bool loopback = false;
};

bool StartsWith(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Loopbacks are never listed; ETH selects eth* and en* names, BOND bond*
// names, ALL every other interface too.
bool Selected(const Interface &ifc, int selector)
{
    // Must come before the ALL test, or that selector would list loopbacks too.
    if (ifc.loopback || ifc.name == "lo")
        return false;
    if (selector & BLIBNET_SEL_ALL)
        return true;
    if ((selector & BLIBNET_SEL_ETH) && (StartsWith(ifc.name, "eth") || StartsWith(ifc.name, "en")))
        return true;
    return (selector & BLIBNET_SEL_BOND) && StartsWith(ifc.name, "bond");
}

// Base 0 lets strtol read the prefix: "0x11" gives 17, "17" gives 17, and "010" is octal 8. A bad
// word is logged and counts as 0, so the interface is still listed.
int ParseFlags(const std::string &word)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 0);
    // An empty word leaves end at the terminator and would pass as 0, hence its own test.
    if (word.empty() || *end != '\0' || errno || v < 0 || v > 0xFFFF) {
        BRAX_LOG(LOG_ERR, "%s:%d Bad interface flags [%s]", word.c_str());
        return 0;
    }
    return static_cast<int>(v);
}

std::vector<Interface> FromFile(const std::vector<std::string> &lines)
{
    std::vector<Interface> list;
    for (const std::string &line : lines) {
        std::vector<std::string> w = brax::svc::Words(line);
        // The empty test must come first, as w[0] does not exist for a blank line.
        if (w.empty() || w[0][0] == '#')
            continue;
        Interface ifc;
        ifc.name = w[0];
        ifc.flags = w.size() > 1 ? ParseFlags(w[1]) : 0;
        ifc.addr = w.size() > 2 ? w[2] : "";
        ifc.netmask = w.size() > 3 ? w[3] : "";
        list.push_back(ifc);
    }
    return list;
}

std::string Dotted(const struct sockaddr *sa)
{
    char text[INET_ADDRSTRLEN] = "";
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
    // A null address or another family leaves text empty, which the callers read as "none".
    if (sa && sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return text;
}

// One entry per interface in system order, with its first IPv4 address.
bool FromSystem(std::vector<Interface> &list)
{
    struct ifaddrs *raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d getifaddrs failed. %m");
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return false;
    }
    std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs *)> own(raw, ::freeifaddrs);
    // getifaddrs returns one node per address, so eth0 with a packet, an IPv4 and an IPv6 address
    // appears three times and is merged by name into one entry.
    for (struct ifaddrs *ifa = raw; ifa; ifa = ifa->ifa_next) {
        Interface *ifc = nullptr;
        for (Interface &known : list)
            if (known.name == ifa->ifa_name)
                ifc = &known;
        if (!ifc) {
            list.emplace_back();
            // Taken after emplace_back, which may move the elements; the pointer is looked up
            // afresh for each node.
            ifc = &list.back();
            ifc->name = ifa->ifa_name;
            ifc->loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        }
        if (ifc->addr.empty() && ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET) {
            ifc->addr = Dotted(ifa->ifa_addr);
            ifc->netmask = Dotted(ifa->ifa_netmask);
            if (ifa->ifa_flags & IFF_UP)
                ifc->flags |= BLIBNET_IF_UP;
        }
    }
    return true;
}

bool Interfaces(std::vector<Interface> &list)
{
    std::vector<std::string> lines;
    // A file that was read wins even if it yields no interfaces; the system is asked only when
    // ReadLines fails.
    if (brax::svc::ReadLines(brax::svc::ConfPath(kInterfacesFile), lines)) {
        list = FromFile(lines);
        return true;
    }
    return FromSystem(list);
}

void CopyField(const std::string &text, char *dst, size_t cb)
{
    brax::svc::CopyOut(text, dst, static_cast<int>(cb));
}

int GetInterfaceInfo(BLIBNETIFINFO *pInfo, int nMax, int selector)
{
    BRAX_CHECK_ARG(pInfo != nullptr && nMax > 0, -1);
    std::vector<Interface> list;
    if (!Interfaces(list))
        return -1;
    int n = 0;
    for (const Interface &ifc : list) {
        // Tested before the write, so pInfo never gets more than nMax records. A result equal to
        // nMax may mean that others were left out.
        if (n == nMax)
            break;
        if (!Selected(ifc, selector))
            continue;
        BLIBNETIFINFO &rec = pInfo[n++];
        std::memset(&rec, 0, sizeof(rec));
        CopyField(ifc.name, rec.szName, sizeof(rec.szName));
        CopyField(ifc.addr, rec.szAddr, sizeof(rec.szAddr));
        rec.flags = ifc.flags;
    }
    return n;
}

// Returns 1 with an address, 0 when the interface exists without a valid IPv4 address, and -1 on
// failure or an unknown name. Selected is not applied, so loopbacks can be queried.
int GetIfCfg(const char *szIfName, BLIBNETIFCFG *pCfg)
{
    BRAX_CHECK_ARG(szIfName != nullptr && pCfg != nullptr, -1);
    std::vector<Interface> list;
    if (!Interfaces(list))
        return -1;
    for (const Interface &ifc : list) {
        if (ifc.name != szIfName)
            continue;
        std::memset(pCfg, 0, sizeof(*pCfg));
        CopyField(ifc.name, pCfg->szName, sizeof(pCfg->szName));
        struct in_addr addr {}, mask {};
        // inet_pton rejects an empty string, so "no address" ends here with only the name filled
        // in.
        if (::inet_pton(AF_INET, ifc.addr.c_str(), &addr) != 1)
            return 0;
        if (::inet_pton(AF_INET, ifc.netmask.c_str(), &mask) != 1)
            mask.s_addr = 0;
        // Both values stay in network byte order, as inet_pton stores them.
        pCfg->ipAddr = addr.s_addr;
        pCfg->netmask = mask.s_addr;
        return 1;
    }
    BRAX_LOG(LOG_ERR, "%s:%d No such interface [%s]", szIfName);
    BRAX_ERR_SET(BLIBC_ERR_ROW_NOT_FOUND);
    return -1;
}

}  // namespace

extern "C" {

int BLIBNetGetInterfaceInfo(BLIBNETIFINFO *pInfo, int nMax, int selector)
{
    return brax::svc::Guard(-1, __func__, [&] { return GetInterfaceInfo(pInfo, nMax, selector); });
}

int BLIBNetGetIfCfg(const char *szIfName, BLIBNETIFCFG *pCfg)
{
    return brax::svc::Guard(-1, __func__, [&] { return GetIfCfg(szIfName, pCfg); });
}

}  // extern "C"

/*
 * braxplatform.h - the appliance platform library as libbraxsysnotify uses it.
 *
 * This is a stand-in for the appliance's core platform library and its
 * further services (HA, identity, network, groups, plug-ins, event log,
 * code pages). It builds as its own shared library, libbraxplatform.so, so
 * that an appliance can swap it for the real one; libbraxsysnotify reaches
 * it only through this header.
 *
 * Conventions:
 *  - Results: 0 success and <0 failure unless a function says otherwise.
 *  - Failures record an error code with source file and line (BLIBCErrSetEx)
 *    for the calling thread.
 *  - Every absolute path is resolved under the sandbox root (BLIBCRootPath)
 *    before it is opened, created, listed or run.
 *  - Every descriptor opened here is close-on-exec.
 */
#ifndef BRAXPLATFORM_H
#define BRAXPLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define BLIBC_EXPORT __attribute__((visibility("default")))
#define BLIBC_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define BLIBC_SENTINEL __attribute__((sentinel))
#else
#define BLIBC_EXPORT
#define BLIBC_PRINTF(f, a)
#define BLIBC_SENTINEL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Error codes                                                         */
/* ------------------------------------------------------------------ */
#define BLIBC_ERR_FAILURE        0x0100
#define BLIBC_ERR_NOMEM          0x0200
#define BLIBC_ERR_FILE_OPEN      0x0900
#define BLIBC_ERR_PARSE          0x0A00
#define BLIBC_ERR_ROW_NOT_FOUND  0x0B00
#define BLIBC_ERR_BAD_ARG        0x0D00
#define BLIBC_ERR_KEY_MISSING    0x2000
#define BLIBC_ERR_SECTION_MISSING 0x2200
#define BLIBC_ERR_TOO_MANY       0x2A00
#define BLIBC_ERR_MAIL_NOT_SENT  0xF300

/* Records code, file and line for the calling thread. */
BLIBC_EXPORT void BLIBCErrSetEx(int code, const char *szFile, int line);
/* Last code recorded by this thread (0 when none). */
BLIBC_EXPORT int BLIBCErrGet(void);
/* File name ("" when none) and line of the last recorded code. */
BLIBC_EXPORT const char *BLIBCErrorGetFile(void);
BLIBC_EXPORT int BLIBCErrorGetLine(void);


/* ------------------------------------------------------------------ */
/* Sandbox root and logging                                            */
/* ------------------------------------------------------------------ */
/* Writes the path as seen by this process into szBuf: absolute paths get
 * the root ($BRAX_ROOT, read at each call; "/" when unset, empty, or when
 * the build disabled the override) put in front; relative paths are copied.
 * Returns the length, or -1 (0x0D00) when the result does not fit. */
BLIBC_EXPORT int BLIBCRootPath(const char *szPath, char *szBuf, size_t cbBuf);

/* Logs one message: syslog with the given priority (level | facility), and,
 * when $BRAX_LOG_FILE names a file, one line "<level> <message>" appended to it. */
BLIBC_EXPORT void BLIBCLog(int priority, const char *szFmt, ...) BLIBC_PRINTF(2, 3);
BLIBC_EXPORT void BLIBCLogV(int priority, const char *szFmt, va_list ap);

/* ------------------------------------------------------------------ */
/* String map and list                                                 */
/* ------------------------------------------------------------------ */
typedef struct SzHash SzHash;

typedef struct SzList {
    int nItem;      /* number of items, read by callers */
    int nAlloc;     /* slots allocated */
    char **ppItem;  /* the items, each a heap copy */
} SzList;

/* New empty map with room for nCapacity keys (it grows); NULL on failure. */
BLIBC_EXPORT SzHash *BLIBCSzHashAlloc(int nCapacity);
BLIBC_EXPORT void BLIBCSzHashFree(SzHash *pHash);
/* Value of the key, owned by the map, or NULL. */
BLIBC_EXPORT const char *BLIBCSzHashGetValue(const SzHash *pHash, const char *szKey);
/* Adds or replaces a pair (copies both); the map may be reallocated. -1 on failure. */
BLIBC_EXPORT int BLIBCSzHashSetValue(SzHash **ppHash, const char *szKey, const char *szValue);
/* Removes a key; 0 when removed or absent, -1 on bad arguments. */
BLIBC_EXPORT int BLIBCSzHashRemoveKey(SzHash *pHash, const char *szKey);
/* Appends every key, in insertion order, to *ppList (allocated when NULL);
 * returns the key count or <0. */
BLIBC_EXPORT int BLIBCSzHashEnumKey(const SzHash *pHash, SzList **ppList);
BLIBC_EXPORT int BLIBCSzHashCount(const SzHash *pHash);

/* New empty list with room for nInit items (it grows); NULL on failure. */
BLIBC_EXPORT SzList *BLIBCSzListAlloc(int nInit);
/* Item at index, owned by the list, or NULL when out of range. */
BLIBC_EXPORT const char *BLIBCSzListGet(const SzList *pList, int idx);
/* Index of the first item equal to szItem, or -1. */
BLIBC_EXPORT int BLIBCSzListFind(const SzList *pList, const char *szItem);
/* Appends a copy; the list may be reallocated. 0 or -1 (0x0200). */
BLIBC_EXPORT int BLIBCSzListPush(SzList **ppList, const char *szItem);
/* Removes the item at idx, keeping the order of the others. 0 or -1. */
BLIBC_EXPORT int BLIBCSzListRemove(SzList *pList, int idx);
BLIBC_EXPORT void BLIBCSzListFree(SzList *pList);

/* ------------------------------------------------------------------ */
/* Key/value and section files                                         */
/* Lines are KEY="VALUE"; sections are headed by [NAME]. In the value, */
/* \ " CR LF are written \\ \" \r \n, so values read back exactly.     */
/* The first line of a key (and the first section of a name) wins.    */
/* Writes replace the file atomically and keep every other line.       */
/* Formats and bad-input rules: docs/platform-core.md.                 */
/* ------------------------------------------------------------------ */
#define BLIBC_KV_LINE_FORMAT "%s=\"%s\"\n"

/* >0 found: the value's length + 1 (value copied, cut to cbValue); 0 key
 * absent (0x2000); <0 error (file missing: 0x0900). A key with an empty value
 * is found (1, ""). */
BLIBC_EXPORT int BLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szValue, int cbValue);
/* Adds or replaces the key's line (later duplicates dropped), formatted with
 * szFormat (exactly two %s: key, value; no other conversion but %%; a line
 * feed only at the end; NULL means BLIBC_KV_LINE_FORMAT). Creates the file.
 * Atomic rewrite. 1 written, <0 error (bad key or format: 0x0D00). */
BLIBC_EXPORT int BLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat);
/* Removes every line of the key. 0 when removed or absent (also when the
 * file is missing), <0 error. */
BLIBC_EXPORT int BLIBCFileRemoveKey(const char *szFile, const char *szKey);
/* Non-zero when the key is present and holds exactly szValue. */
BLIBC_EXPORT int BLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue);
/* Writes every pair of the map (adds or replaces), in one atomic rewrite. 0 or -1. */
BLIBC_EXPORT int BLIBCFileSetPair(const char *szFile, const SzHash *pHash);
/* 1 when the path exists, else 0. */
BLIBC_EXPORT int BLIBCFileExist(const char *szPath);
/* Creates the file empty when missing (mode 0644), else leaves it. 0 or -1. */
BLIBC_EXPORT int BLIBCFileTouch(const char *szPath);

/* Reads the section's pairs into *ppHash (allocated when *ppHash is NULL).
 * >0 found (the number of keys + 1), 0 absent (0x2200), <0 error. */
BLIBC_EXPORT int BLIBCFileGetSection(const char *szFile, const char *szSection, SzHash **ppHash);
/* Merges the map's pairs into the section (creating it, and the file, at the
 * end); keys of the section not in the map stay. Atomic rewrite. >0 (the
 * map's key count + 1) on success, <0 on failure. */
BLIBC_EXPORT int BLIBCFileSetSection(const char *szFile, const char *szSection, const SzHash *pHash);
/* Appends a new section with the map's pairs (creating the file); >0 as
 * BLIBCFileSetSection, <0 when it already exists or on failure. */
BLIBC_EXPORT int BLIBCFileAddSection(const char *szFile, const char *szSection, const SzHash *pHash);
/* Removes every section of the name with its lines. 0 when removed or
 * absent, <0 error. */
BLIBC_EXPORT int BLIBCFileRemoveSection(const char *szFile, const char *szSection);
/* Appends each section name once, in file order, to *ppList (allocated when
 * NULL). Count or <0. */
BLIBC_EXPORT int BLIBCFileEnumSection(const char *szFile, SzList **ppList);
/* 0 found (value copied, cut to cbValue; an empty value is found), <0 file
 * (0x0900), section (0x2200) or key (0x2000) missing. */
BLIBC_EXPORT int BLIBCFileGetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                                          char *szValue, int cbValue);
/* Replaces every occurrence of szFrom in the file by szTo (atomic rewrite).
 * Returns the count, or <0 on failure. */
BLIBC_EXPORT int BLIBCFileReplaceSubStr(const char *szFile, const char *szFrom, const char *szTo);

/* ------------------------------------------------------------------ */
/* Appliance settings store (/etc/braxinfo.conf)                       */
/* ------------------------------------------------------------------ */
#define BLIBC_INFO_FILE "/etc/braxinfo.conf"
#define BLIBC_INFO_DEFAULTS_FILE "/etc.defaults/braxinfo.conf"
/* Change a key of the store (read it with BLIBCFileGetKeyValue on
 * BLIBC_INFO_FILE). When the store does not exist yet, it is first created as
 * a copy of the defaults file (empty without one); the defaults file is not
 * consulted after that. 0 or <0. */
BLIBC_EXPORT int BLIBCINFOSetKeyValue(const char *szKey, const char *szValue);
BLIBC_EXPORT int BLIBCINFORemoveKey(const char *szKey);

/* ------------------------------------------------------------------ */
/* Strings                                                             */
/* ------------------------------------------------------------------ */
/* Splits szStr at every occurrence of any character of szDelim, appending
 * each piece (empty ones too; "" is one empty piece) to *ppList (allocated
 * when NULL). Count of pieces or <0. */
BLIBC_EXPORT int BLIBCStrSep(const char *szStr, const char *szDelim, SzList **ppList);
/* Copies the idx-th (0-based) piece of szStr split as BLIBCStrSep, cut to
 * cbBuf. 0, or <0 (no such piece: 0x2000). */
BLIBC_EXPORT int BLIBCStrTokIndex(const char *szStr, const char *szDelim, int idx, char *szBuf, int cbBuf);
/* Trims leading and trailing white space in place; returns szStr. */
BLIBC_EXPORT char *BLIBCStrTrimSpace(char *szStr);
/* Appends szAdd to the heap string *pszDst (malloc'd; NULL starts a new
 * one), growing it geometrically. 0 or -1 (0x0200). */
BLIBC_EXPORT int BLIBCStrCat(char **pszDst, const char *szAdd);
/* Replaces occurrences of szFrom by szTo in szBuf (cbBuf bytes), left to
 * right without rescanning inserted text; nMax 0 replaces every one.
 * Returns the count, or <0 (buffer unchanged) when the result does not fit. */
BLIBC_EXPORT int BLIBCStrReplace(char *szBuf, const char *szFrom, const char *szTo, int nMax, int cbBuf);

/* ------------------------------------------------------------------ */
/* Processes (argument vectors only, never a shell)                    */
/* ------------------------------------------------------------------ */
#define BLIBC_EXEC_WAIT       0x01  /* wait and return the exit status */
#define BLIBC_EXEC_PATH       0x04  /* search PATH for a bare name */
#define BLIBC_EXEC_NULL_IN    0x02  /* stdin from /dev/null */
#define BLIBC_EXEC_NULL_OUT   0x08  /* stdout to /dev/null */
#define BLIBC_EXEC_NULL_ERR   0x10  /* stderr to /dev/null */
#define BLIBC_EXEC_SETSID     0x40  /* child in its own session */

/* Runs szPath with the NULL-terminated arguments (argv[0] is szPath) and waits.
 * Exit status (128+signal when killed), or -1 when it cannot be started. */
BLIBC_EXPORT int BLIBCExec(const char *szPath, ...) BLIBC_SENTINEL;
/* Runs szPath with argv (argv[0] included); bWait non-zero waits and gives the
 * exit status, zero starts it detached (re-parented to init, never a zombie
 * of the caller) and gives its pid. -1 when it cannot be started. */
BLIBC_EXPORT int BLIBCExecv(const char *szPath, char *const argv[], int bWait);
/* Like BLIBCExec with BLIBC_EXEC_* flags (unknown bits ignored). Without
 * BLIBC_EXEC_WAIT the program starts detached as with BLIBCExecv and the
 * result is 0. */
BLIBC_EXPORT int BLIBCExecl(const char *szPath, int flags, ...) BLIBC_SENTINEL;
/* Starts szPath with the NULL-terminated arguments and a pipe to its stdout
 * (mode "r") or stdin (mode "w"). NULL on failure. */
BLIBC_EXPORT FILE *BLIBCPopen(const char *szPath, const char *szMode, ...) BLIBC_SENTINEL;
/* Closes the pipe and waits; exit status or -1. */
BLIBC_EXPORT int BLIBCPclose(FILE *fp);

#define BLIBC_FORK_DETACH 0x41  /* child detached: the caller never reaps it */
/* <0 error, 0 in the child, >0 (child's pid) in the parent. With
 * BLIBC_FORK_DETACH the child runs in its own session, is re-parented at once
 * and leaves no zombie. flags 0: a plain fork the caller reaps. */
BLIBC_EXPORT pid_t BLIBCProcForkEx(int flags);

/* ------------------------------------------------------------------ */
/* File locks                                                          */
/* ------------------------------------------------------------------ */
typedef struct BLIBCFILELOCK BLIBCFILELOCK;
/* Locks the file with flock (created when missing; a link at its name is not
 * followed), exclusive when bExclusive, waiting at most nTimeoutSec seconds
 * (0 one try, <0 no limit). 1 locked, 0 timed out, <0 error; *ppLock is NULL
 * unless locked. */
BLIBC_EXPORT int BLIBCFileLockTimeByFile(const char *szFile, int bExclusive, int nTimeoutSec,
                                         BLIBCFILELOCK **ppLock);
/* Unlocks and frees the handle; a handle inherited from the parent is only
 * closed and freed, the parent keeps its lock. 1 unlocked, <0 error. */
BLIBC_EXPORT int BLIBCFileUnlockByFile(BLIBCFILELOCK *pLock);
/* In a forked child: closes its copies of the locks inherited through this
 * library without releasing them for the parent (never LOCK_UN). 0. */
BLIBC_EXPORT int BLIBCFileCloseLock(void);

/* ------------------------------------------------------------------ */
/* Stored secrets                                                      */
/* ------------------------------------------------------------------ */
/* Encrypts szPlain (AES-256-GCM, key in /etc/braxcrypt.key, made on first
 * use) into base64 text in szOut (cbOut bytes): 4 * ceil((n + 28) / 3)
 * characters for n bytes, so 193 bytes hold 116 bytes of plain text.
 * Non-zero on success, 0 on failure (also when it does not fit). */
BLIBC_EXPORT int BLIBCCryptSzEncrypt(const char *szPlain, char *szOut, int cbOut);
/* Decrypts text made by BLIBCCryptSzEncrypt; "" gives "". Non-zero on success,
 * 0 when the text is tampered with, foreign or does not fit. */
BLIBC_EXPORT int BLIBCCryptSzDecrypt(const char *szCipher, char *szOut, int cbOut);

/* ------------------------------------------------------------------ */
/* High availability                                                   */
/* Settings: /usr/brax/etc/platform/ha.conf (see docs/platform.md).    */
/* ------------------------------------------------------------------ */
/* 1 while the cluster runs, 0 when not, <0 error. */
BLIBC_EXPORT int BRAXHAIsRunning(void);
/* Hands the notification (tag, parameters, blocking) to the partner and
 * returns its answer: 1 means the local send goes on; <0 error. */
BLIBC_EXPORT int BRAXHASendNotifyDataToRemote(const char *szTag, SzHash **ppParams, int blocking);
/* The cluster's host name, cut to cbBuf. 0, or <0 when none is configured. */
BLIBC_EXPORT int BRAXHAGetHAHostname(char *szBuf, int cbBuf);
#define BRAXHA_PARAM_KEEP 0x01  /* keep the values the map already holds */
/* Puts "%HA_NOTIFY_PREFIX%" and the other HA parameters into the map
 * (*ppParams must be a map; BRAXHA_PARAM_* flags). 0 or <0. */
BLIBC_EXPORT int BRAXHAGetNotifyParams(const char *szTag, SzHash **ppParams, int flags);

/* ------------------------------------------------------------------ */
/* Identity (texts cut to cbBuf; 0 or <0)                              */
/* ------------------------------------------------------------------ */
/* The host name: the configured one, else the system's. */
BLIBC_EXPORT int BRAXLnxGetHostname(char *szBuf, int cbBuf);
/* The factory serial number (the serial number when no other is recorded);
 * <0 (0x2000) when the appliance has none. */
BLIBC_EXPORT int BLIBGetOriginalSerialNumber(char *szBuf, int cbBuf);
/* The serial number; <0 (0x2000) when the appliance has none. */
BLIBC_EXPORT int BLIBGetSerialNumber(char *szBuf, int cbBuf);
/* The MAC address ("00:11:22:aa:bb:cc"): configured, else the first
 * non-loopback interface's. <0 when there is none. */
BLIBC_EXPORT int BRAXHxinfoCloudServiceGetMacAddress(char *szBuf, int cbBuf);

/* ------------------------------------------------------------------ */
/* Network interfaces                                                  */
/* ------------------------------------------------------------------ */
#define BLIBNET_IF_UP 0x02  /* interface is up with an IPv4 address */

typedef struct BLIBNETIFINFO {
    char szName[32];
    char szAddr[64];   /* dotted IPv4 address, "" when none */
    int flags;         /* BLIBNET_IF_* */
} BLIBNETIFINFO;

typedef struct BLIBNETIFCFG {
    char szName[32];
    unsigned int ipAddr;   /* IPv4 address, network byte order */
    unsigned int netmask;  /* network byte order, 0 when unknown */
} BLIBNETIFCFG;

/* Fills up to nMax records, in system order, with the interfaces the
 * selector names (BLIBNET_SEL_* bits; loopbacks never); returns the count
 * (at most nMax) or <0. */
#define BLIBNET_SEL_ETH  0x02  /* eth* and en* */
#define BLIBNET_SEL_BOND 0x08  /* bond* */
#define BLIBNET_SEL_ALL  0x10  /* every interface */
BLIBC_EXPORT int BLIBNetGetInterfaceInfo(BLIBNETIFINFO *pInfo, int nMax, int selector);
/* >0 when the interface has an IPv4 configuration (filled into pCfg), 0 none,
 * <0 error or no such interface (0x0B00). */
BLIBC_EXPORT int BLIBNetGetIfCfg(const char *szIfName, BLIBNETIFCFG *pCfg);

/* ------------------------------------------------------------------ */
/* Groups, privileges, preferences                                     */
/* ------------------------------------------------------------------ */
/* 1 when the user is in the administrators group, else 0 (also for a NULL
 * user). flags: 0. */
BLIBC_EXPORT int BLIBGroupIsAdminGroupMem(const char *szUser, int flags);
/* 1 when the user holds the application privilege, 0 when not, <0 error. */
BLIBC_EXPORT int BLIBAppPrivUserHas(const char *szUser, const char *szAppId, const char *szPriv);
/* Canonical name of a group ("@name" or "name", any case). 0, or <0 when
 * there is no such group (0x0B00) or the name does not fit (0x0D00). */
BLIBC_EXPORT int BLIBGroupRealNameGet(const char *szGroup, char *szBuf, int cbBuf);
/* Appends the group's members to *ppList; count or <0 (no such group: 0x0B00). */
BLIBC_EXPORT int BRAXGroupListMember(const char *szGroup, SzList **ppList);
/* The user's preference directory (appliance path). 0, or <0 when the user
 * has none (0x0B00) or the path does not fit (0x0D00). */
BLIBC_EXPORT int BRAXUserPreferenceDirGet(const char *szUser, char *szBuf, int cbBuf);

/* ------------------------------------------------------------------ */
/* Plug-in framework                                                   */
/* ------------------------------------------------------------------ */
typedef struct BLIBPLUGIN BLIBPLUGIN;
/* Opens the framework for an application; *ppHandle is freed with
 * BLIBPluginExit. 0, or <0 with *ppHandle NULL. */
BLIBC_EXPORT int BLIBPluginSDKInit(const char *szApp, const char *szName, BLIBPLUGIN **ppHandle);
/* Sets (or replaces) a named argument; a NULL value is "". 0 or <0. */
BLIBC_EXPORT int BLIBPluginSetArg(BLIBPLUGIN *pHandle, const char *szName, const char *szValue);
/* Runs the action with the arguments set so far. 0 or <0. */
BLIBC_EXPORT int BLIBPluginAction(int action, BLIBPLUGIN *pHandle);
/* Frees the handle (NULL is fine). */
BLIBC_EXPORT void BLIBPluginExit(BLIBPLUGIN *pHandle);

/* ------------------------------------------------------------------ */
/* System event log                                                    */
/* ------------------------------------------------------------------ */
/* Writes one event (NULL arguments are ""). 0 or <0. */
BLIBC_EXPORT int BRAXLogSet1(int type, int level, unsigned int code, const char *szText,
                             const char *szArg1, const char *szArg2, const char *szArg3);

/* ------------------------------------------------------------------ */
/* Code pages                                                          */
/* ------------------------------------------------------------------ */
/* 1 when szText is valid UTF-8, else 0. */
BLIBC_EXPORT int BLIBCUnicodeIsUTF8(const char *szText);
/* Code page id (Windows number) for a language code such as "chs" (936),
 * or <0 when unknown. */
BLIBC_EXPORT int BLIBCCodepageValueParse(const char *szName);
/* Converts szIn from the code page into UTF-8 in szOut (NUL-terminated).
 * Length, or <0 with szOut "" when the input is invalid or does not fit. */
BLIBC_EXPORT int BLIBCUnicodeStrCPToUTF8(int codepage, const char *szIn, char *szOut, int cbOut);

#ifdef __cplusplus
}
#endif

#endif /* BRAXPLATFORM_H */

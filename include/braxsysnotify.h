/*
 * braxsysnotify.h - the exported interface of libbraxsysnotify.
 *
 * Ownership, unless a function says otherwise:
 *  - the caller owns its parameter map and passes the address of its handle
 *    (SzHash **), because the library may add keys to it;
 *  - a record filled by a ...Get function belongs to the caller and is
 *    emptied by the family's ...Free function; every string in a record is a
 *    heap copy owned by that record;
 *  - results are 0 on success and -1 on failure; yes/no questions give 1 or 0.
 * Failures are logged to syslog; many also record a platform error code
 * (BLIBCErrGet). No C++ exception leaves an exported function.
 */
#ifndef BRAXSYSNOTIFY_H
#define BRAXSYSNOTIFY_H

#include <stddef.h>
#include <time.h>

#include "braxplatform.h"

#if defined(__GNUC__)
#define BRAX_EXPORT __attribute__((visibility("default")))
#else
#define BRAX_EXPORT
#endif

#ifdef __cplusplus
#include <map>
#include <string>
#include <vector>
#include <json/json.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== BEGIN text (strings, patterns, JSON and HA helpers) ==== */

/* One tag's texts. Made by BRAXNotifyStringNew, freed by BRAXNotifyStringFree;
 * every string is a heap copy owned by the record, or NULL when absent. */
typedef struct NString {
    int valid;       /* 1 while usable; 0 once cleared */
    char *tag;       /* the tag of the last parse */
    char *id;        /* numeric id as decimal text */
    char *category;
    char *level;
    char *title;
    char *desktop;   /* the desktop notification text */
    char *subject;   /* mail subject; also the SMS and webhook text */
    char *content;   /* the body */
    char *appId;
} NString;

/* A zeroed record with valid = 1; NULL when out of memory. */
BRAX_EXPORT NString *BRAXNotifyStringNew(void);
/* Clears and frees the record; NULL is accepted. */
BRAX_EXPORT void BRAXNotifyStringFree(NString *pNString);
/* Parses the tag's section of the strings file (read from its start) into the
 * record. 0 when the section was found, 1 when not or on a bad argument. */
BRAX_EXPORT int BRAXNotifyStringGetByFp(FILE *pfIn, const char *szTag, NString *pNString);
/* The same for a file name (NULL: the default English file). logErrors = 1
 * logs failures. 0 found, -1 otherwise. */
BRAX_EXPORT int BRAXNotifyStringGetByPath(const char *szPath, const char *szTag, NString *pNString,
                                          int logErrors);
/* Lookup without substitution; the language (the path's directory, or
 * "notification") goes to szLangOut when given, cut to cbLangOut. 0 / -1. */
BRAX_EXPORT int BRAXNotifyRawStringGet(const char *szPath, const char *szTag, NString *pNString,
                                       char *szLangOut, int cbLangOut);
/* The strings file a send in language szLang reads (NULL: the appliance's
 * mail language, "enu" when unset or "def") and the texts directory it hands
 * its channels: the cached texts while they hold that language's file, else
 * the built-in ones. Either output may be NULL. 0, or -1 when an output does
 * not fit its buffer (nothing is cut: the buffer then holds ""). */
BRAX_EXPORT int BRAXNotifyTextsFileGet(const char *szLang, char *szFile, int cbFile, char *szDir,
                                       int cbDir);
/* 0 when the tag is a translation reference (section:key or
 * package:section:key) found in the English strings, -1 otherwise. */
BRAX_EXPORT int BRAXNotifyIsI18N(const char *szTag);
/* 1 when the default English mails file has a section for the tag, else 0. */
BRAX_EXPORT int BRAXIsNotifyString(const char *szTag);
/* The translated text of package:section:key in language szLang, cut to
 * cbOut. Its length, or -1 when it cannot be found. */
BRAX_EXPORT int BRAXNotifyParamI18NConvert(const char *szLang, const char *szPackage,
                                           const char *szSection, const char *szKey, char *szOut,
                                           int cbOut);

/* Full lookup: the raw lookup, then the caller's parameters, the HA
 * parameters and the system patterns filled into desktop, subject and
 * content. ppParams may be NULL; otherwise *ppParams is a map that gets the
 * added patterns. 0 / -1. */
BRAX_EXPORT int BRAXNotifyStringGet(const char *szPath, const char *szTag, SzHash **ppParams,
                                    NString *pNString);
/* Adds the system patterns the map lacks (%HOSTNAME%, %HTTP_URL%, ...). 0 / -1. */
BRAX_EXPORT int BRAXNotifyParamGetReplacePattens(SzHash **ppParams);
/* Adds %HOSTNAME%, %OSNAME%, %DATE% and %TIME% when absent. 0 / -1. */
BRAX_EXPORT int BRAXNotifyParamGetSystemInfo(SzHash **ppParams);
/* Adds %DATE% and %TIME% of the current time when absent. 0 / -1. */
BRAX_EXPORT int BRAXNotifyParamGetDateTime(SzHash **ppParams);
/* Formats a time in the user's date and time formats, each cut to its
 * buffer. 0 / -1. */
BRAX_EXPORT int BRAXSysNotifyGetDateTime(long timestamp, char *szDate, int cbDate, char *szTime,
                                         int cbTime);
/* The operating-system name ("os_name", else "HXM"), cut to cbBuf; its
 * length, or -1 on a bad argument. */
BRAX_EXPORT int BRAXNotifyParamGetOsname(char *szBuf, int cbBuf);
/* Replaces values that are package:section:key references by their
 * translation in szLang, in place. 0, or -1 when some value could not be set. */
BRAX_EXPORT int BRAXNotifyParamL10NString(SzHash **ppParams, const char *szLang);
/* Substitutes every key of the map by its value in desktop, subject and
 * content (at most 5 passes). A NULL map does nothing. 0 / -1. */
BRAX_EXPORT int BRAXNotifyParamReplace(NString *pNString, SzHash *pParams);

/* The map as a JSON object of strings in a new heap string (caller frees)
 * stored in *pszJson, whose old value is freed. 0 / -1. */
BRAX_EXPORT int BRAXHashToJsonString(SzHash **ppHash, char **pszJson);
/* Adds the scalar members of a JSON object to the map as text; keys the map
 * has keep their values. 0 / -1 (the map may keep what was added). */
BRAX_EXPORT int BRAXJsonStringToHash(const char *szJsonString, SzHash **ppHashParam);
/* The host name notifications show (the cluster's while HA runs). 0 / -1. */
BRAX_EXPORT int BRAXNotifyGetHostname(char *szBuf, int cbBuf);
/* While HA runs, puts "[%HA_NOTIFY_PREFIX%] " in front of the heap string
 * *pszTitle (replacing it), unless it holds %HOSTNAME% or the tag begins with "HA_". */
BRAX_EXPORT void BRAXNotifyHAConcatTitle(const char *szTag, char **pszTitle);
/* While HA runs, adds the HA parameters to a map without %HA_NOTIFY_PREFIX%.
 * 0, or the HA library's negative result. */
BRAX_EXPORT int BRAXNotifyHAGetDefaultConcatPrefix(const char *szTag, SzHash **ppParams);
/* ==== END text ==== */

/* ==== BEGIN sysnotify (dispatch, content and targets, plug-in hook, permissions) ==== */

/* -- Sending: one notification to the HA partner, the relay, the desktop and
 * every channel the settings and the tag's filter value turn on. -- */

/* BRAXSysNotifySendNotifictionEx with blocking 0. */
BRAX_EXPORT int BRAXSysNotifySendNotifiction(const char *szTag, SzHash **ppParams);
/* Hands the notification to the HA partner while a cluster runs (its answer
 * other than 1 is returned at once), then sends it with the customized
 * content when the tag has some, else the system texts. ppParams may be NULL;
 * otherwise *ppParams must be a map, which gets keys added (system patterns,
 * "MAIL_TYPE"). blocking 0: mail, SMS, push and webhooks deliver in children.
 * 0 sent, -1 failed, or the partner's result. */
BRAX_EXPORT int BRAXSysNotifySendNotifictionEx(const char *szTag, SzHash **ppParams, int blocking);
/* BRAXSysNotifySendNotificationCustomizedEx with phoneFormat 2. */
BRAX_EXPORT int BRAXSysNotifySendNotificationCustomized(const char *szTag, const char *szPath,
                                                        const char *szFilterFile, SzHash **ppParams,
                                                        int blocking);
/* Sends with the texts of szPath (NULL: the system texts) and the channels of
 * szFilterFile; phoneFormat as BRAXSysNotifySms. 0 or -1. */
BRAX_EXPORT int BRAXSysNotifySendNotificationCustomizedEx(const char *szTag, const char *szPath,
                                                          const char *szFilterFile, SzHash **ppParams,
                                                          int blocking, int phoneFormat);

/* What a send of the tag would do now, with nothing run or delivered: the
 * dispatcher's own routing and each channel's own target names. szPath NULL:
 * as BRAXSysNotifySendNotifictionEx would send it (customized content when
 * the tag has some; no HA hand-over); else as
 * BRAXSysNotifySendNotificationCustomized with that text directory and the
 * standard filter file. ppParams as for a send (it may gain the same keys).
 * *pszJson gets a new heap string the caller frees with free():
 * {"tag", "textFile", "attempts": [{"channel", "target"[, "outcome":
 * "skipped", "detail": why]}, ...]} in the order a blocking send reports
 * them. 0; 1 when textFile has no text for the tag (attempts empty); -1 on
 * failure (*pszJson untouched). */
BRAX_EXPORT int BRAXSysNotifyPlanNotification(const char *szTag, const char *szPath, SzHash **ppParams,
                                              char **pszJson);

/* -- Plug-in report of a delivered notification. -- */

/* Reports id, tag, owning package and version and the parameters' JSON text
 * (may be NULL) to the plug-in framework as action 5. No result. */
BRAX_EXPORT void BRAXSysNotifySDKHook(NString *pNString, const char *szParamsJson);

/* -- Customized content: /usr/brax/etc/notification/mails, one block per tag. -- */

/* Replaces the tag's customized subject and body (the block moves to the end
 * of the file). A tag or subject holding a newline is refused. 0 or -1. */
BRAX_EXPORT int BRAXSysNotifySetNotificationContent(const char *szTag, const char *szSubject,
                                                    const char *szContent);
/* Removes the tag's customized block; 0 also when there is none or no file. -1 on failure. */
BRAX_EXPORT int BRAXSysNotifyDeleteNotificationContent(const char *szTag);
/* Copies the subject of the tag's section in szFile (cut to cbSubject) and
 * appends its body to szContent, which must hold a text on entry (cut to
 * cbContent and 4095 characters). 0 when the section exists, else -1. */
BRAX_EXPORT int BRAXSysNotifyGetNotificationContent(const char *szFile, const char *szTag, char *szSubject,
                                                    int cbSubject, char *szContent, int cbContent);

/* -- Channel targets: per-tag values naming "mail", "sms", "mobile", "cms". -- */

/* 1 when the tag's value in szFilterFile contains szTarget, else 0 (also for
 * a null argument, a missing tag or file). */
BRAX_EXPORT int BRAXSysNotifyCheckNotificationTargetCustomized(const char *szTag, const char *szTarget,
                                                               const char *szFilterFile);
/* The same with /usr/brax/etc/notification/notification_filter.settings
 * (made by notification_utils --sync_setting when missing). */
BRAX_EXPORT int BRAXSysNotifyCheckNotificatonTarget(const char *szTag, const char *szTarget);
/* Stores szValue as the tag's targets in the standard filter file. 1 stored, 0 not. */
BRAX_EXPORT int BRAXSysNotifySetNotificatonTarget(const char *szTag, const char *szValue);

/* -- One writer at a time for each settings file. -- */

/* Every setter of the library (mail, SMS settings and providers, webhooks,
 * content, targets) holds the lock of the file it rewrites while it reads,
 * changes and replaces it, and waits for it at most 10 seconds. A caller
 * that reads a record, changes it and writes it back (BRAXMailGet ...
 * BRAXMailSet) takes the lock of szFile (an appliance path, for example
 * BRAX_MAIL_CONF_FILE) for the whole of it, so that no other writer's change
 * comes in between; setters called on the same thread meanwhile do not wait
 * for it. Waits at most nTimeoutSec seconds (<= 0: 10). Returns a handle for
 * BRAXSettingsUnlock, to be released on the same thread, or NULL when the
 * lock was not had in time or cannot be made (logged). */
typedef struct BRAXSETTINGSLOCK BRAXSETTINGSLOCK;
BRAX_EXPORT BRAXSETTINGSLOCK *BRAXSettingsLock(const char *szFile, int nTimeoutSec);
/* Releases and frees the handle; NULL is ignored. */
BRAX_EXPORT void BRAXSettingsUnlock(BRAXSETTINGSLOCK *pLock);

/* -- Permissions of the web interface's notifications. -- */

/* 1 when the user may receive the notification (administrators: every known
 * tag; others: tags of the applications they may use), else 0. */
BRAX_EXPORT int BRAXSysNotifyIsAllowToWrite(const char *szUser, const char *szTag);
/* 1 when the user may receive the notification and has not switched its
 * category off in the user's settings, else 0. */
BRAX_EXPORT int BRAXSysNotifyIsAllow(const char *szUser, const char *szTag);
/* ==== END sysnotify ==== */

/* ==== BEGIN mail (SMTP settings, recipients, templates, delivery) ==== */

/* -- SMTP settings (/usr/brax/etc/braxsmtp.conf) and the recipient list. -- */

#define BRAX_MAIL_CONF_FILE "/usr/brax/etc/braxsmtp.conf"
#define BRAX_MAIL_DEFAULT_CONF_FILE "/usr/brax/etc.defaults/braxsmtp.conf"
/* Optional key of the settings file: the name the mail channel says in EHLO
 * (absent: the host's fully qualified name, else the sender's domain). */
#define BRAX_MAIL_KEY_HELO_NAME "smtp_helo_name"

#define BRAX_MAIL_AUTH_NONE 0     /* no authentication */
#define BRAX_MAIL_AUTH_PASSWORD 1 /* user name and password */
#define BRAX_MAIL_AUTH_OAUTH 2    /* Google OAuth access token */

/* Longest recipient address (64 before the first "@", 255 after it). */
#define BRAX_MAIL_ADDR_MAX 320

/* The recipient list of a record: distinct addresses in insertion order.
 * Opaque; reached through the BRAXMail... functions. */
typedef struct BRAXMAILLIST BRAXMAILLIST;

/* The mail settings. Owned by the caller (zero it before first use); every
 * string is a heap copy owned by the record, released by BRAXMailFree. */
typedef struct BRAXMAIL {
    char *szServer;          /* SMTP server */
    int port;                /* SMTP port; 25 when the file has none */
    int authType;            /* BRAX_MAIL_AUTH_... */
    char *szUser;            /* SMTP user name */
    char *szPassword;        /* clear text; with BRAX_MAIL_AUTH_OAUTH the access token */
    int useSSL;              /* 1 when the connection uses SSL, else 0 */
    char *szMail1;           /* first stored recipient, unvalidated, or "" */
    char *szMail2;           /* second stored recipient, unvalidated, or "" */
    char *szSubjectPrefix;   /* put before every mail subject */
    char *szTextDir;         /* template directory; set only by BRAXMailSetTextDir */
    char *szFromName;        /* sender display name */
    char *szFromMail;        /* sender address */
    BRAXMAILLIST *pMailList; /* recipients, or NULL when none were stored */
} BRAXMAIL;

/* Fills the record from the settings file (copying the factory defaults
 * over a missing file). 0, or -1 with the record already released. */
BRAX_EXPORT int BRAXMailGet(BRAXMAIL *pMail);
/* Writes the record to the settings file, the password encrypted, in one
 * replacement of the file under its lock (BRAXSettingsLock): on a failure
 * nothing is written. 0 or -1; -1 also for a record without a recipient list
 * and for one longer than BRAXMailGet reads back (3209 characters). */
BRAX_EXPORT int BRAXMailSet(const BRAXMAIL *pMail);
/* Releases every string and the recipient list and sets them to NULL; the
 * record itself stays the caller's. NULL and half-filled records are fine. */
BRAX_EXPORT void BRAXMailFree(BRAXMAIL *pMail);
/* Replaces szTextDir with a copy of szDir. 0, or -1 on a NULL argument or
 * when out of memory. */
BRAX_EXPORT int BRAXMailSetTextDir(BRAXMAIL *pMail, const char *szDir);
/* Number of recipients; -1 when the record or its list is NULL. */
BRAX_EXPORT int BRAXMailGetMailNum(const BRAXMAIL *pMail);
/* Clears szBuf, copies recipient idx into it (cut to cbBuf, terminated) and
 * returns the address's full length; -1 on a NULL list or a bad index. */
BRAX_EXPORT int BRAXMailGetMailByIndex(const BRAXMAIL *pMail, int idx, char *szBuf, int cbBuf);
/* Releases the recipient list (pMailList becomes NULL). */
BRAX_EXPORT void BRAXMailFreeData(BRAXMAIL *pMail);
/* Replaces the recipient list with the valid, distinct addresses among the
 * first count entries of szMails (stopping at a NULL or empty one); 0 when
 * all count were taken, else -1. The entries are only read: a C caller may
 * pass char *mails[] (and, from C11 on, through the macro below, const char
 * *mails[] too); the function and its symbol are the same in every form. */
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
BRAX_EXPORT int BRAXMailSetMailList(BRAXMAIL *pMail, char *const *szMails, int count);
#else
BRAX_EXPORT int BRAXMailSetMailList(BRAXMAIL *pMail, const char *const *szMails, int count);
#endif
#if !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define BRAXMailSetMailList(pMail, szMails, count)                                                  \
    BRAXMailSetMailList((pMail),                                                                    \
                        _Generic((szMails), char **: (const char *const *)(szMails),                \
                                 char *const *: (const char *const *)(szMails), default: (szMails)), \
                        (count))
#endif

/* -- Mail templates: "mails" files in the strings file format. -- */

/* The template file for a language and a template directory (NULL: the
 * system's texts; a ".../notification/" directory: its "mails" for every
 * language), cut to cbPath. A NULL language counts as "enu". */
BRAX_EXPORT void GetMailsPath(const char *szLang, const char *szTextDir, char *szPath, int cbPath);
/* The tag's raw subject (cut to cbSubject) and body (new heap string in
 * *pszBody, the caller frees). ppUnused is ignored. 0 / -1. */
BRAX_EXPORT int BRAXMailReadByTag(const char *szLang, const char *szTag, char *szSubject, int cbSubject,
                                  char **pszBody, SzHash **ppUnused, const char *szTextDir);
/* As BRAXMailReadByTag with the parameters and system patterns filled in
 * (ppParams may be NULL); "MAIL_TYPE" "html" turns line feeds into <BR>.
 * On -1 a body already stored in *pszBody is still the caller's to free. */
BRAX_EXPORT int BRAXMailReadByTagAndConvertRealEx(const char *szLang, const char *szTag, char *szSubject,
                                                  int cbSubject, char **pszBody, SzHash **ppParams,
                                                  const char *szTextDir);
/* As the Ex form, the body copied into szBody (cut to cbBody). 0 / -1. */
BRAX_EXPORT int BRAXMailReadByTagAndConvertReal(const char *szLang, const char *szTag, char *szSubject,
                                                int cbSubject, char *szBody, int cbBody,
                                                SzHash **ppParams, const char *szTextDir);
/* BRAXNotifyParamL10NString's result for the map and language. */
BRAX_EXPORT int BRAXMailConvertToL10NString(SzHash **ppParams, const char *szLang);
/* BRAXNotifyParamGetReplacePattens's result for the map. */
BRAX_EXPORT int BRAXMailGetReplacePattens(SzHash **ppParams);
/* -- Delivery: one notification as a mail, through libbraxsmtp.so. -- */

/* The SMTP library's request record (braxsmtp.h, installed beside this header). */
struct BRAXSMTP;

/* Sends the tag's mail: template in the mail language, subject prefix,
 * sender name, extra header lines (pHeaders, may be NULL), content type and
 * the attachment named by the map. pMail NULL loads the settings; a given
 * record stays the caller's. szTo non-empty overrides the recipients. Blocks
 * until the SMTP library returns; failures are logged, the SMTP library's
 * through BRAXMailSMTPErrorCallBack. */
BRAX_EXPORT void BRAXMailSendMessageWithHeader(const char *szTag, SzHash **ppParams, const char *szTo,
                                               const BRAXMAIL *pMail, SzHash *pHeaders);
/* BRAXMailSendMessageWithHeader without extra headers. */
BRAX_EXPORT void BRAXMailSendMessage(const char *szTag, SzHash **ppParams, const char *szTo,
                                     const BRAXMAIL *pMail);
/* The same in a detached child process; returns at once (the caller never
 * waits, no zombie is left). */
BRAX_EXPORT void BRAXMailSendMessageWithHeaderWithoutBlock(const char *szTag, SzHash **ppParams, const char *szTo,
                                                           const BRAXMAIL *pMail, SzHash *pHeaders);
BRAX_EXPORT void BRAXMailSendMessageWithoutBlock(const char *szTag, SzHash **ppParams, const char *szTo,
                                                 const BRAXMAIL *pMail);
/* Fills the zeroed request with server, port, authentication, SSL flag,
 * sender (szFromName and the first usable address) and recipients (szTo
 * alone, else the stored list last to first). 0 or -1; either way the
 * caller releases what was filled with BRAXSMTPFreeBRAXSMTP. */
BRAX_EXPORT int BRAXMailFillSMTPStruct(struct BRAXSMTP *pSmtp, const BRAXMAIL *pMail, const char *szFromName,
                                       const char *szTo);
/* The SMTP library's error callback: the error file of this process (only an
 * existing regular file of the caller), event 0x11100800, error code 0xF300. */
BRAX_EXPORT void BRAXMailSMTPErrorCallBack(const char *szError);
/* Composes the request BRAXMailSendMessageWithHeader would send, without
 * sending it: 0 with *pSmtp filled (the caller releases it with
 * BRAXSMTPFreeBRAXSMTP), 1 when a silent stop applies (mail off, no server,
 * no recipient), -1 on failure (logged); *pSmtp is empty unless 0. */
BRAX_EXPORT int BRAXMailComposeSMTPStruct(const char *szTag, SzHash **ppParams, const char *szTo,
                                          const BRAXMAIL *pMail, SzHash *pHeaders, struct BRAXSMTP *pSmtp);
/* ==== END mail ==== */

/* ==== BEGIN sms (settings, providers, texts, delivery) ==== */
/* Name of the settings section of the SMS settings file. */
#define SMS_CONF_SEC_NAME "braxsms"

/* The settings section, version 1. Every string is a heap copy owned by the
 * record ("" for an empty value). */
typedef struct BRAXSMSCONF {
    int enabled;        /* 1 when "sms_enable" is "yes" */
    int interval;       /* minimum minutes between two SMS of one kind, 0: no limit */
    char *szServer;     /* chosen provider (its section name) */
    char *szUser;
    char *szPasswd;     /* in clear */
    char *szPhone1Code;
    char *szPhone1Num;
    char *szPhone2Code;
    char *szPhone2Num;
} BRAXSMSCONF;

/* The settings section, version 2: version 1 extended by the sender. */
typedef struct BRAXSMSCONF_V2 {
    int enabled;
    int interval;
    char *szServer;
    char *szUser;
    char *szPasswd;
    char *szPhone1Code;
    char *szPhone1Num;
    char *szPhone2Code;
    char *szPhone2Num;
    char *szSender;
} BRAXSMSCONF_V2;

/* One provider section, version 1. Strings owned by the record. */
typedef struct BRAXSMSPROVIDER {
    int port;
    int needSSL;        /* 1 when "needssl" is "yes" */
    char *szName;       /* the section name */
    char *szSepChar;    /* replaces every space of the SMS text */
    char *szUrl;        /* sample request URL, source of the api_id value */
    char *szTemplate;   /* request URL template */
} BRAXSMSPROVIDER;

/* One provider section, version 2: version 1 extended by the request parts. */
typedef struct BRAXSMSPROVIDER_V2 {
    int port;
    int needSSL;
    char *szName;
    char *szSepChar;
    char *szUrl;
    char *szTemplate;
    char *szReqMethod;  /* "get" or "post" */
    char *szReqHeader;  /* header lines separated by carriage returns */
    char *szReqParam;   /* body template */
    char *szApiKey;
} BRAXSMSPROVIDER_V2;

/* The settings merged with the chosen provider, version 1 (caller-owned
 * record; its strings are freed by BRAXSmsFree). */
typedef struct BRAXSMS {
    char *szProvider;
    char *szTemplate;
    char *szSepChar;
    char *szUser;
    char *szPasswd;     /* in clear */
    char *szPhone1;     /* country code followed by number, at most 63 characters */
    char *szPhone2;
    int port;
    int needSSL;
    int interval;
    int intervalEnabled; /* 1 when interval > 0 */
    char *szTextDir;    /* strings directory of the SMS texts, NULL by default */
} BRAXSMS;

/* The merged record, version 2: version 1 extended at its end. */
typedef struct BRAXSMS_V2 {
    char *szProvider;
    char *szTemplate;
    char *szSepChar;
    char *szUser;
    char *szPasswd;
    char *szPhone1;
    char *szPhone2;
    int port;
    int needSSL;
    int interval;
    int intervalEnabled;
    char *szTextDir;
    char *szReqMethod;
    char *szReqHeader;
    char *szReqParam;
    char *szApiKey;
    char *szSender;
} BRAXSMS_V2;

/* Reads the settings section (creating the settings file with the built-in
 * providers when it is missing). New record for BRAXSmsConfFree, or NULL. */
BRAX_EXPORT BRAXSMSCONF *BRAXSmsConfGet(void);
/* The same with the sender; a file without "sender" reads as sender "". */
BRAX_EXPORT BRAXSMSCONF_V2 *BRAXSmsConfGet_v2(void);
/* Frees the record and its strings; NULL is accepted. */
BRAX_EXPORT void BRAXSmsConfFree(BRAXSMSCONF *pConf);
BRAX_EXPORT void BRAXSmsConfFree_v2(BRAXSMSCONF_V2 *pConf);
/* Writes the settings section; the password is stored encrypted, a NULL
 * szPasswd keeps the stored one. A missing settings file is first created
 * whole (SmsDefConfCreate). 0 or -1 (the file is left as it was). */
BRAX_EXPORT int BRAXSmsConfSet(const BRAXSMSCONF *pConf);
/* The same, also writing the sender. */
BRAX_EXPORT int BRAXSmsConfSet_v2(const BRAXSMSCONF_V2 *pConf);

/* Reads the provider's section from the settings file, else from the
 * defaults file. New record for BRAXSmsProviderFree, or NULL. */
BRAX_EXPORT BRAXSMSPROVIDER *BRAXSmsProviderGet(const char *szName);
/* The same with the request parts (defaults "get", "", "", ""). NULL (logged)
 * when the stored API key does not decrypt. */
BRAX_EXPORT BRAXSMSPROVIDER_V2 *BRAXSmsProviderGet_v2(const char *szName);
/* Frees the record and its strings; NULL is accepted. */
BRAX_EXPORT void BRAXSmsProviderFree(BRAXSMSPROVIDER *pProvider);
BRAX_EXPORT void BRAXSmsProviderFree_v2(BRAXSMSPROVIDER_V2 *pProvider);
/* Writes the provider as section szName of the settings file: over the
 * section szOldName (renaming it) when given, else as a new section. A
 * missing settings file is first created whole (SmsDefConfCreate). 0 or -1. */
BRAX_EXPORT int BRAXSmsProviderSet(const BRAXSMSPROVIDER *pProvider, const char *szOldName);
/* The same, also writing method, header, body and API key. */
BRAX_EXPORT int BRAXSmsProviderSet_v2(const BRAXSMSPROVIDER_V2 *pProvider, const char *szOldName);
/* Sets the provider's "api_key" in the settings file. 0 or -1. */
BRAX_EXPORT int BRAXSmsProviderSetApiKey(const char *szProvider, const char *szApiKey);
/* Provider names: the defaults file's in its order, then those only in the
 * settings file. New list for BLIBCSzListFree, or NULL. */
BRAX_EXPORT SzList *BRAXSmsProviderEnum(void);
/* Creates the settings file: channel off, provider "clickatell", and the
 * three built-in providers; the file appears whole, and concurrent callers
 * all succeed. An existing file only gets the settings keys and built-in
 * providers it lacks. 0 or -1. */
BRAX_EXPORT int SmsDefConfCreate(void);

/* Fills the caller's record with the settings and the chosen provider
 * (without freeing what it held). 0, or -1 with the record untouched. */
BRAX_EXPORT int BRAXSmsGet(BRAXSMS *pSms);
BRAX_EXPORT int BRAXSmsGet_v2(BRAXSMS_V2 *pSms);
/* Frees the record's strings and sets them to NULL (not the record); NULL is accepted. */
BRAX_EXPORT void BRAXSmsFree(BRAXSMS *pSms);
BRAX_EXPORT void BRAXSmsFree_v2(BRAXSMS_V2 *pSms);
/* Stores a copy of the strings directory in szTextDir. 0 or -1. */
BRAX_EXPORT int BRAXSmsSetTextDir(BRAXSMS *pSms, const char *szTextDir);
BRAX_EXPORT int BRAXSmsSetTextDir_v2(BRAXSMS_V2 *pSms, const char *szTextDir);
/* 1 when the SMS channel is on, 0 when off or unreadable. */
BRAX_EXPORT int BRAXSmsIsEnabled(void);

/* The tag's SMS text: the subject lines of the tag's section of the mails
 * file, with the map's and the system's values filled in, spaces replaced
 * by szSepChar and line feeds removed, into szOut (cut to cbOut - 1).
 * ppHashParam (may be NULL) gets the system values added. 0 or -1. */
BRAX_EXPORT int BRAXSmsReadByTagAndConvert(const char *szLang, const char *szTag, const char *szSepChar,
                                           char *szOut, int cbOut, SzHash **ppHashParam,
                                           const char *szTextDir);
/* Replaces the api_id value of the provider's url and template by szApiId
 * and writes the provider back (version 1 or 2 functions). 0 or -1. */
BRAX_EXPORT int BRAXSmsTemplateReplaceApiId(const char *szProvider, const char *szApiId);
BRAX_EXPORT int BRAXSmsTemplateReplaceApiId_v2(const char *szProvider, const char *szApiId);

/* SMS delivery. kind: 0 surveillance, 1 management (each kind has its own
 * rate limit). phoneFormat: 0 the numbers as stored, 1 with a plus sign,
 * other values a plus sign unless the appliance's sms_phone1_prefix /
 * sms_phone2_prefix key is present and empty. The senders return nothing;
 * failures are logged. */

/* 0 when an SMS of that kind may go now (the time is recorded), -1 when the
 * interval has not passed or the time stamp cannot be used. */
BRAX_EXPORT int BRAXSmsIntervalCheck(int intervalEnabled, int interval, int kind);
/* Sends pNString->subject (management kind) to phone 1 and, when set,
 * phone 2 with the stored settings. blocking 0 forks a detached child and
 * returns at once; the caller keeps and frees its record. */
BRAX_EXPORT void BRAXSysNotifySms(NString *pNString, int blocking, int phoneFormat);
/* Sends the tag's SMS text. ppHashParam may be NULL (else it gets the system
 * values added); pSms a caller-filled record (copied, not freed) or NULL for
 * the stored settings. */
BRAX_EXPORT void BRAXSmsSendMessage_v2(const char *szTag, SzHash **ppHashParam, const BRAXSMS_V2 *pSms,
                                       int kind, int phoneFormat);
/* The same in a detached child; returns at once. A NULL or empty tag does nothing. */
BRAX_EXPORT void BRAXSmsSendMessageWithoutBlock_v2(const char *szTag, SzHash **ppHashParam,
                                                   const BRAXSMS_V2 *pSms, int kind, int phoneFormat);
/* Version 1: the URL template only, filled with raw values and fetched once
 * per phone with /usr/bin/wget; the answer is not examined. */
BRAX_EXPORT void BRAXSmsSendMessage(const char *szTag, SzHash **ppHashParam, const BRAXSMS *pSms, int kind,
                                    int phoneFormat);
/* The same in a detached child; returns at once. A NULL or empty tag does nothing. */
BRAX_EXPORT void BRAXSmsSendMessageWithoutBlock(const char *szTag, SzHash **ppHashParam, const BRAXSMS *pSms,
                                                int kind, int phoneFormat);
/* ==== END sms ==== */

/* ==== BEGIN webhook (C part) ==== */
/* Sends pNString->subject to the webhook provider szProvider, or to every
 * configured provider when it is NULL (one provider's failure does not stop
 * the next). ppParams (may be NULL) fills the providers' prefixes. blocking 0
 * forks a detached child and returns at once; the caller keeps and frees its
 * record and map. Failures are logged. */
BRAX_EXPORT void BRAXWebhookSendMessage(NString *pNString, SzHash **ppParams, const char *szProvider,
                                        int blocking);
/* The same for a tag looked up in the strings files (szTextsDir NULL: the
 * system's); ppParams NULL uses an empty map of its own. */
BRAX_EXPORT void BRAXWebhookSendMessageByTag(const char *szTag, const char *szTextsDir, SzHash **ppParams,
                                             const char *szProvider, int blocking);
/* ==== END webhook ==== */

/* ==== BEGIN pushservice (C part) ==== */
/* Requests to the remote notification service. The service's base address is
 * "pushservice_server" of /etc.defaults/braxinfo.conf (ending in "/"); form
 * requests run /usr/bin/curl, with every option and field read from a private
 * config file, never from its arguments. */

/* Posts the fields (NULL: none) and, when ppHashFile is given, the files of
 * *ppHashFile (at least one) to the script szPath; 24 entries at most. Field
 * names holding "=", "@", "<", ";", "&" or control characters are refused. The
 * first non-empty answer line goes to szResponse (also on an HTTP error
 * status). 0 for HTTP status 200 or 100, -1 on every failure. */
BRAX_EXPORT int BRAXSendSnsRequest(const char *szPath, SzHash *pHashParam, SzHash **ppHashFile,
                                   char *szResponse, int cbResponse);
/* The top-level member szKey of a JSON answer as text (string, true/false,
 * "%d", "%lf") in szValue: 1 found, 0 absent (szValue untouched), -1 not JSON
 * or another type. */
BRAX_EXPORT int BRAXPushserviceGetResponseValue(const char *szResponse, const char *szKey, char *szValue,
                                                int cbValue);

/* The appliance's serial number. 0 / -1. */
BRAX_EXPORT int BRAXPushserviceGetHxSerial(char *szSerial, int cbSerial);
/* The serial number and the service token (46-byte buffer): the stored token
 * while the stored serial matches, else a new one from the service. A changed
 * serial number revokes every push setting and gives -1. 0 / -1. */
BRAX_EXPORT int BRAXPushserviceGetHxToken(char *szSerial, int cbSerial, char *szToken, int cbToken);
/* Asks the service for a token (the answer holds it in "hx_token"). 0 / -1. */
BRAX_EXPORT int BRAXPushserviceUpdateHxToken(char *szResponse, int cbResponse);
/* Sends the appliance's description; "pushservice_hx_info_updated" is "yes"
 * only after the service accepted it. 0 / -1. */
BRAX_EXPORT int BRAXPushserviceUpdateHxInfo(char *szResponse, int cbResponse);
/* Asks for an authorisation token for pairing (in the answer). 0 / -1. */
BRAX_EXPORT int BRAXPushserviceGetAuthToken(char *szResponse, int cbResponse);
/* Switches every push service off, clears the accounts, drops token and serial. 0 / -1. */
BRAX_EXPORT int BRAXPushserviceRevoke(void);

/* The longest wait between two events, in seconds, whatever the service asks for. */
#define BRAX_PUSH_MAX_SENDING_INTERVAL 3600
/* Delivers the tag's notification (its mail template, from the directory of
 * szTemplatePath when given) to the service. blocking 0 forks a detached
 * child and returns at once. Logs failures only. */
BRAX_EXPORT void BRAXPushserviceSendNotificationCustomized(const char *szEventCategory, const char *szTag,
                                                           const char *szTemplatePath,
                                                           const char *szTargetFilter, SzHash **ppParams,
                                                           SzHash **ppExtraData, SzHash **ppFiles,
                                                           int blocking);
/* The same with the customized content file when it has the tag. */
BRAX_EXPORT void BRAXPushserviceSendNotificationEx(const char *szEventCategory, const char *szTargetFilter,
                                                   const char *szTag, SzHash **ppParams, SzHash **ppExtraData,
                                                   SzHash **ppFiles, int blocking);
/* BRAXPushserviceSendNotificationEx in a child process. */
BRAX_EXPORT void BRAXPushserviceSendNotificationWithFile(const char *szEventCategory,
                                                         const char *szTargetFilter, const char *szTag,
                                                         SzHash **ppParams, SzHash **ppExtraData,
                                                         SzHash **ppFiles);
/* The same without files. */
BRAX_EXPORT void BRAXPushserviceSendNotification(const char *szEventCategory, const char *szTargetFilter,
                                                 const char *szTag, SzHash **ppParams, SzHash **ppExtraData);
/* 0 when the service holds the current description, else the result of
 * BRAXPushserviceUpdateHxInfo. */
BRAX_EXPORT int CheckHxInfoUpdated(void);
/* Returns once the service's sending interval (at most
 * BRAX_PUSH_MAX_SENDING_INTERVAL) has passed since the last event. */
BRAX_EXPORT void CheckSendingInterval(void);
/* Adds local_time, target_filter, event_category, hx_token and hx_version. 0 / -1. */
BRAX_EXPORT int AddParamToHash(SzHash **ppHash, const char *szEventCategory, const char *szTargetFilter);

/* Registers (szAccount given) or cancels (NULL) the mail account the service
 * forwards to; "pushservice_mail_account_updated" is "yes" once accepted. 0 / -1. */
BRAX_EXPORT int BRAXPushserviceUpdateMailAccount(const char *szAccount, const char *szEventCategory,
                                                 int resendVerify, char *szResponse, int cbResponse);
/* The same for an MSN account ("pushservice_msn_account_updated"). 0 / -1. */
BRAX_EXPORT int BRAXPushserviceUpdateMsnAccount(const char *szAccount, const char *szEventCategory,
                                                char *szResponse, int cbResponse);
/* The same for a Skype account ("pushservice_skype_account_updated"). 0 / -1. */
BRAX_EXPORT int BRAXPushserviceUpdateSkypeAccount(const char *szAccount, const char *szEventCategory,
                                                  char *szResponse, int cbResponse);
/* Unpairs one mobile by its target id: 0 when the service answered 200/100. */
BRAX_EXPORT int BRAXPushserviceUnpairMobile(const char *szEventCategory, const char *szTargetId);
/* The service's list of mobiles, in the answer. 0 / -1. */
BRAX_EXPORT int BRAXPushserviceGetMobileList(const char *szEventCategory, char *szResponse, int cbResponse);
/* Puts "mobile" and "mail" ("yes"/"no", "no" when unset) into the caller's map. 0 / -1. */
BRAX_EXPORT int BRAXPushserviceGetEnabledServices(SzHash **ppHash);
/* ==== END pushservice ==== */

/* ==== BEGIN storage (event queue, devices, stopwatch, personal notifications) ==== */

/* --- Notification event queue (table "events" of the notification database) --- */

/* One event. Allocated zeroed on the heap; its strings are heap copies owned
 * by the record. Lists are linked through next (NULL at the end). */
typedef struct NEvent {
    struct NEvent *next;
    int filled;          /* 1 once filled from a row */
    long id;             /* row id; set by BRAXNeventPush */
    long sent_time;      /* seconds since the epoch when logged; 0 unless set */
    long status;         /* 1: logged (sent); other values: waiting in the queue */
    long sns_target_id;  /* target id at the push service; 0 when none */
    char *tag;
    char *username;
    char *pkg_name;
    char *extra_info;    /* JSON object text, or empty */
    char *reserved1;     /* never set nor stored by the library; freed with the record */
    char *reserved2;
    char *reserved3;
} NEvent;

/* Copies szValue into *ppField, reallocating an existing string. Returns the
 * number of characters copied, -1 on failure (NULL argument: 0x0D00). */
BRAX_EXPORT int BRAXNeventSetCString(char **ppField, const char *szValue);
/* *pField = strtol(szValue, NULL, 10). 0, or -1 for a NULL argument (0x0D00). */
BRAX_EXPORT int BRAXNeventSetLInt(long *pField, const char *szValue);
/* A zeroed record in *ppEvent, freed with BRAXNEventFree. 0 or -1. */
BRAX_EXPORT int BRAXNEventAlloc(NEvent **ppEvent);
/* Frees the record and its strings; NULL is accepted. Returns 0. */
BRAX_EXPORT int BRAXNEventFree(NEvent *pEvent);
/* Frees every record of the list and sets *ppList to NULL. */
BRAX_EXPORT void BRAXNEventListFree(NEvent **ppList);
/* Stores the record as a new row (status and sent_time as set) and sets its
 * id to that row's id. 0 or -1. */
BRAX_EXPORT int BRAXNeventPush(NEvent *pEvent);
/* Sets status 1 and sent_time to now, then pushes. 0 or -1. */
BRAX_EXPORT int BRAXNeventLogSave(NEvent *pEvent);
/* Takes the oldest waiting event out of the queue (each to one caller only): 1 with
 * the record in *ppEvent (caller frees), 0 when none waits (*ppEvent unchanged), -1. */
BRAX_EXPORT int BRAXNeventPop(NEvent **ppEvent);
/* Logged events of the user and/or package (NULL: any), newest first: the count with
 * the list in *ppList (BRAXNEventListFree), 0 when none (*ppList unchanged), -1. */
BRAX_EXPORT int BRAXNeventLogList(const char *szUser, const char *szPkg, NEvent **ppList);
/* 1 when an event of this key came within the last interval seconds and is
 * to be held back now; otherwise refreshes the key and returns 0. */
BRAX_EXPORT int BRAXNEventSuspend(const char *szKey, int interval);

/* --- Paired device registry (table "devices") --- */

/* One device. Allocated zeroed on the heap; its strings are heap copies owned
 * by the record. Lists are linked through next (NULL at the end). */
typedef struct NDevice {
    struct NDevice *next;
    int filled;          /* 1 once filled from a row */
    long id;             /* row id; set by BRAXNdeviceCreate */
    long sns_target_id;  /* target id at the push service */
    char *username;
    char *pkg_name;
    char *mobile_info;   /* JSON object text */
    char *type;          /* device kind, e.g. "android" */
    char *identity;      /* JSON object text */
} NDevice;

/* Copies szValue into *ppField, reallocating an existing string. Returns the
 * number of characters copied, -1 on failure (NULL argument: 0x0D00). */
BRAX_EXPORT int BRAXNdeviceSetCString(char **ppField, const char *szValue);
/* *pField = strtol(szValue, NULL, 10). 0, or -1 for a NULL argument (0x0D00). */
BRAX_EXPORT int BRAXNdeviceSetLInt(long *pField, const char *szValue);
/* A zeroed record in *ppDevice, freed with BRAXNDeviceFree. 0 or -1. */
BRAX_EXPORT int BRAXNDeviceAlloc(NDevice **ppDevice);
/* Frees the record and its strings; NULL is accepted. Returns 0. */
BRAX_EXPORT int BRAXNDeviceFree(NDevice *pDevice);
/* Frees every record of the list and sets *ppList to NULL. */
BRAX_EXPORT void BRAXNDeviceListFree(NDevice **ppList);
/* Stores the record as a new row and sets its id to that row's id. 0 or -1. */
BRAX_EXPORT int BRAXNdeviceCreate(NDevice *pDevice);
/* Fills the record from the row with its username, pkg_name and identity
 * (all three needed). 0 when found, -1 otherwise (record unchanged). */
BRAX_EXPORT int BRAXNdeviceRead(NDevice *pDevice);
/* Writes all fields to the row with the record's id. 0, or -1 (no such row: 0x0B00). */
BRAX_EXPORT int BRAXNdeviceUpdate(NDevice *pDevice);
/* Deletes the row with the id, or every row for -1. 0 (also for an unknown id) or -1. */
BRAX_EXPORT int BRAXNdeviceDelete(long id);
/* One device per (target id, package, user) of the user and/or package (targetId, 0: any,
 * only with both): the count with *ppList (BRAXNDeviceListFree), 0 when none or both NULL, -1. */
BRAX_EXPORT int BRAXNdeviceListWithTargetId(const char *szUser, const char *szPkg, unsigned int targetId,
                                            NDevice **ppList);
/* BRAXNdeviceListWithTargetId with targetId 0. */
BRAX_EXPORT int BRAXNdeviceList(const char *szUser, const char *szPkg, NDevice **ppList);

/* --- Personal notifications to paired mobile devices --- */

/* Queues one event for the user (or for each member of the group "@name")
 * with the parameters (NULL: none) as JSON extra_info, package "hxm" when
 * szPkg is NULL and a negative targetId as 0, then runs notification_send.
 * Its result for the last event, or -1. The caller keeps its map. */
BRAX_EXPORT int BRAXSendPersonalNotifictionWithTargetId(const char *szTag, const char *szUser, const char *szPkg,
                                                        int targetId, SzHash **ppParams);
/* The same with target id 0. */
BRAX_EXPORT int BRAXSendPersonalNotifiction(const char *szTag, const char *szUser, const char *szPkg,
                                            SzHash **ppParams);
/* Pairs the device with the push service and stores it with the target id
 * the service gave. 0, or -1 (nothing stored). */
BRAX_EXPORT int BRAXPersonalNotifictionDevicePair(NDevice *pDevice);
/* Stores the device without asking the service. 0 / -1. */
BRAX_EXPORT int BRAXPersonalNotifictionDevicePairWithoutSNS(NDevice *pDevice);
/* Removes the device's rows (at most two alike) and unpairs it at the service
 * when no remaining device of its package shares its target id. 0, or -1
 * when it cannot be read. */
BRAX_EXPORT int BRAXPersonalNotifictionDeviceUnPair(NDevice *pDevice);
/* Sends the device's new details to the service and rewrites its row (also
 * when the service refused). 0 / -1. */
BRAX_EXPORT int BRAXPersonalNotifictionDeviceUpdate(NDevice *pDevice);
/* The stored device's target id, or -1 when it is not stored. */
BRAX_EXPORT int BRAXPersonalNotifictionDeviceStat(NDevice *pDevice);
/* The sender's work (notification_send): takes every waiting event of the
 * queue and posts it to the push service, to its target id or, for target
 * id 0, to every paired device of its user and package; a delivered event is
 * logged as sent. An event that was not delivered goes back into the queue
 * for the next run with its count of failed deliveries as status -n (for
 * the devices that did not get it); after the 5th failed delivery it is
 * dropped with an error line. The counts of this run go to the pointers
 * that are not NULL. 0 when every event was delivered, 1 when one was not,
 * -1 when the queue cannot be read. */
BRAX_EXPORT int BRAXPersonalNotifictionSendQueued(int *pnDelivered, int *pnKept, int *pnDropped);
/* BRAXNdeviceList. */
BRAX_EXPORT int BRAXPersonalNotifictionDeviceList(const char *szUser, const char *szPkg, NDevice **ppList);
/* BRAXNdeviceListWithTargetId. */
BRAX_EXPORT int BRAXPersonalNotifictionDeviceListWithTargetId(const char *szUser, const char *szPkg,
                                                              unsigned int targetId, NDevice **ppList);

/* --- Rate-limit stopwatch (table "stopwatch"; times are system uptime seconds) --- */

/* Seconds since the key was last refreshed (the whole uptime when never, 0 when stamped
 * before a restart) in *pElapsed. 0, or -1 (*pElapsed unchanged for a NULL key). */
BRAX_EXPORT int BRAXNStopwatchWatch(const char *szKey, int *pElapsed);
/* Stamps the key with the current uptime and removes entries older than the
 * boundary or stamped in the future. 0 or -1. */
BRAX_EXPORT int BRAXNStopwatchFresh(const char *szKey);
/* Sets the age (seconds, default 86400) beyond which entries are removed, for
 * the rest of the process. */
BRAX_EXPORT void BRAXNStopwatchSetBoundary(long seconds);
/* ==== END storage ==== */

/* ==== BEGIN journal (delivery journal, send ids, retries) ==== */
/* Every delivery attempt of every channel is recorded in the delivery
 * journal "/usr/brax/etc/notification/delivery_journal.sqlite" (the newest
 * 20,000 attempts). An attempt, as these functions hand it over, is a JSON
 * object: "time" (ISO 8601 UTC), "sendId", "tag", "channel", "target",
 * "attempt" (1 for the first), "outcome" ("sent", "failed", "pending",
 * "gave up"), "stage", "detail", "durationMs" and, while pending, "next". */

/* Called with each attempt this process records (szAttemptJson is valid
 * only during the call). */
typedef void (*BRAXNOTIFYATTEMPTFN)(const char *szAttemptJson, void *pArg);
/* Adds an observer (fn and pArg as a pair). Observers are not called in the
 * detached children of sends that do not block. 0, or -1 (fn NULL). */
BRAX_EXPORT int BRAXNotifyAttemptObserverAdd(BRAXNOTIFYATTEMPTFN fn, void *pArg);
/* Removes the pair. 0, or -1 when it was not added. */
BRAX_EXPORT int BRAXNotifyAttemptObserverRemove(BRAXNOTIFYATTEMPTFN fn, void *pArg);

/* Records one attempt that a check made outside the channels (a test of a
 * channel's settings), as the channels report theirs: journal and observers.
 * szAttemptJson is an object with "channel", "target", "tag", "sent"
 * (bool), "stage", "detail", "transient" (bool) and "durationMs"; such an
 * attempt is never retried. 0, or -1 when the text is not such an object. */
BRAX_EXPORT int BRAXNotifyAttemptReport(const char *szAttemptJson);

/* Begins a notification on the calling thread: every attempt of the sends
 * made until BRAXNotifySendEnd (their detached children included) carries one
 * send id, copied to szSendId (17 bytes hold it). Inside a begun send the
 * current id is copied and nothing changes. 0, or -1 when the buffer is too
 * small (nothing begun). */
BRAX_EXPORT int BRAXNotifySendBegin(char *szSendId, int cbSendId);
/* Ends what BRAXNotifySendBegin began on this thread (nothing otherwise). */
BRAX_EXPORT void BRAXNotifySendEnd(void);

#define BRAX_JOURNAL_FAILED  0x01 /* only "failed" and "gave up" */
#define BRAX_JOURNAL_PENDING 0x02 /* only pending attempts not tried again yet */
/* The journal's attempts, newest first, as a JSON array in a new heap string
 * stored in *pszJson (the caller frees it with free()). szTag, szChannel and
 * szSendId (NULL or "": any) and flags select; limit <= 0 means no limit.
 * The number of attempts, or (*pszJson untouched) -2 when another process
 * held the journal locked for longer than 2 s, -1 on another failure. */
BRAX_EXPORT int BRAXNotifyJournalList(const char *szTag, const char *szChannel, const char *szSendId, int flags,
                                      int limit, char **pszJson);

/* Runs the retry runner in the calling process: sends each pending delivery
 * again when its time comes (observers see each attempt) and returns when
 * nothing is pending. 0, 1 when another runner is at work, -1 on failure. */
BRAX_EXPORT int BRAXNotifyRetryRun(void);

/* The text with the secrets masked as "********": every secret of the
 * settings this process has read (passwords, API keys, webhook URL paths and
 * query values, credential header values, push tokens; 4 bytes or longer)
 * and each of the count strings of pszSecrets (NULL when count is 0; any
 * length: the secrets of the request the text shows) in every form a peer
 * may echo it (as it is, percent-encoded, JSON- or HTML-escaped, base64 also
 * inside AUTH PLAIN or a Basic credential), and every value under a
 * secret-looking name ("token=", "Authorization:", "\"api_key\":",
 * "Bearer ...", a URL's user info) whatever its length. A new heap string the
 * caller frees with free(); NULL for a NULL text or when out of memory. */
BRAX_EXPORT char *BRAXNotifyMaskSecrets(const char *szText, const char *const *pszSecrets, int count);
/* ==== END journal ==== */

/* ==== BEGIN silence (maintenance silences) ==== */
/* A silence holds the mail, sms, push, webhook and personal deliveries of
 * the notifications whose tag matches its pattern (a tag or a shell-style
 * pattern, "Disk*") until its end: they are not attempted, and each held
 * channel leaves one journal row "silenced" naming the silence's id and
 * reason. The desktop and the central management relay are never held.
 * Silences are kept in "/usr/brax/etc/notification/notification_silence.sqlite". */

/* Adds a silence. szChannels: a comma-separated list of mail, sms, push,
 * webhook, personal (NULL or "": all of them); until: its end in seconds
 * since the epoch, after now and at most 30 days ahead; szReason not empty;
 * szBy names who set it. The new id (> 0), or -1: for a refused value the
 * error is 0x0D00 and szWhy (cbWhy bytes, may be NULL) says what is wrong. */
BRAX_EXPORT long long BRAXNotifySilenceAdd(const char *szPattern, const char *szChannels, long long until,
                                           const char *szReason, const char *szBy, char *szWhy, int cbWhy);
/* The silences in force (expired ones are removed), oldest first, as a JSON
 * array of objects "id", "tag" (the pattern), "channels", "by", "created",
 * "until" (seconds since the epoch) and "reason", in a new heap string
 * stored in *pszJson (the caller frees it with free()). The number of
 * silences, or -1 (*pszJson untouched). */
BRAX_EXPORT int BRAXNotifySilenceList(char **pszJson);
/* Ends the silence: 1, 0 when no silence of that id is in force, -1 on failure. */
BRAX_EXPORT int BRAXNotifySilenceRemove(long long id);
/* Whether a silence holds the channel of the tag now: 1 with its
 * description ("by #3 until 14:00 (replacing disk 3)") in a new heap string
 * in *pszDetail (free() it), 0 when none does, -1 when the store cannot be read. */
BRAX_EXPORT int BRAXNotifySilenceFind(const char *szTag, const char *szChannel, char **pszDetail);
/* ==== END silence ==== */

#ifdef __cplusplus
}  /* extern "C" */
#endif

#ifdef __cplusplus
/* Interfaces with C++ (typed) linkage. */

/* ==== BEGIN utils C++ (sysnotify::utils::Params, BRAXNotifyExecCurl) ==== */
namespace sysnotify {
namespace utils {

/* Placeholder-to-value pairs for filling one request's templates. Values are
 * stored raw; while urlEncodeEnabled is true they are handed out URL-encoded. */
class BRAX_EXPORT Params {
public:
    virtual ~Params();

    /* Inserts the pair, or replaces the value of a key already present. */
    void setParam(const std::string &key, const std::string &value);
    /* The stored value; a copy of defaultValue when the key is absent. */
    std::string getRawParam(const std::string &key, const std::string &defaultValue);
    /* urlEncode of the stored value; defaultValue unencoded when the key is absent. */
    std::string getUrlEncodedParam(const std::string &key, const std::string &defaultValue);
    /* getUrlEncodedParam while urlEncodeEnabled is true, else getRawParam. */
    std::string getParam(const std::string &key, const std::string &defaultValue);
    /* A copy of all pairs in byte order of the keys; values URL-encoded while
     * urlEncodeEnabled is true (keys never). */
    std::map<std::string, std::string> getParams();
    /* Percent-encodes every byte of the NUL-terminated text outside RFC 3986's
     * unreserved set (A-Z a-z 0-9 - . _ ~) as "%XX" in upper-case hexadecimal;
     * unreserved bytes pass. NULL gives "". */
    std::string urlEncode(const char *text);

private:
    std::map<std::string, std::string> params_;

public:
    /* Chooses encoded (true) or raw (false) values; false in a new object. */
    bool urlEncodeEnabled = false;
};

}  // namespace utils
}  // namespace sysnotify

/* One HTTP request: szMethod "get" or "post" (a POST sends szBody as JSON),
 * szHeader lines separated by carriage returns. 0 for a 2xx answer, else -1. */
BRAX_EXPORT int BRAXNotifyExecCurl(const char *szMethod, const char *szUrl, const char *szHeader,
                                   const char *szBody);
/* ==== END utils C++ ==== */

/* ==== BEGIN sysnotify C++ (GetJSConfigByFn) ==== */
/* The web interface module that defines the class fn: an object with
 * "config" (the definition) and "jsFile" (the script's path), or an empty
 * object when no module under webman/webman, then webman/3rdparty, has it. */
BRAX_EXPORT Json::Value GetJSConfigByFn(const std::string &fn);
/* ==== END sysnotify C++ ==== */

/* ==== BEGIN webhook C++ (BRAXWEBHOOKPROVIDER, BRAXWEBHOOKCONF) ==== */
#include <unordered_map>

#define BRAX_WEBHOOK_CONF_FILE "/usr/brax/etc/braxwebhook.conf"

/* One webhook provider, a plain value. It exists exactly when name is not
 * empty. Fields in the order of the stored record; JSON keys as named. */
class BRAX_EXPORT BRAXWEBHOOKPROVIDER {
public:
    /* From one provider object of the file: all ten members present with
     * their JSON types, else the defaults with an empty name. */
    BRAXWEBHOOKPROVIDER(std::string name = std::string(), Json::Value js = Json::Value());

    bool needssl;             /* "needssl", default true */
    int port;                 /* "port", default 443 */
    std::string req_header;   /* "req_header": header template */
    std::string req_method;   /* "req_method": "get" or "post" */
    std::string url_template; /* "template": the URL that delivery requests */
    std::string type;         /* "type": "chat" URL-encodes the body */
    std::string url;          /* "url": the address as entered */
    std::string req_param;    /* "req_param": body template */
    std::string prefix;       /* "prefix": put in front of the message */
    std::string name;         /* the provider's name ("provider" in getJsProvider) */
    std::string sepchar;      /* "sepchar": replaces every space of the message */
};

/* The providers of one configuration file. */
class BRAX_EXPORT BRAXWEBHOOKCONF {
public:
    using ProviderMap = std::unordered_map<std::string, BRAXWEBHOOKPROVIDER>;

    explicit BRAXWEBHOOKCONF(std::string path = BRAX_WEBHOOK_CONF_FILE);
    virtual ~BRAXWEBHOOKCONF();

    /* Stores the provider built from (name, js) under its name, replacing one
     * of the same name; -1 (nothing changed) when it is not valid. */
    int addProvider(std::string name, Json::Value js);
    /* Adds the file's providers (a missing file has none). 0, or -1 when the
     * file cannot be read or parsed or some entry was rejected. */
    int readProviders();
    /* A copy of the named provider, or a default one with an empty name. */
    BRAXWEBHOOKPROVIDER getProvider(std::string name);
    /* The provider as a JSON object (with "provider": its name), or null. */
    Json::Value getJsProvider(std::string name);
    /* Replaces the file's content with every provider held (atomically). 0 / -1. */
    int writeProviders();
    /* The providers held, keyed by name (iteration order unspecified). */
    const ProviderMap &getProviders() const { return providers_; }

private:
    ProviderMap providers_;
    std::string path_;
};
/* ==== END webhook C++ ==== */

/* ==== BEGIN pushservice C++ ==== */
/* Posts the request document as JSON (libcurl, certificates verified against
 * the library's CA bundle) and parses the answer into answer (left as it was
 * when the answer is not JSON). 0, or -1 without a base address or when the
 * client cannot be set up; a transfer error is only logged. */
BRAX_EXPORT int BRAXSendSnsRequestJson(const std::string &szPath, Json::Value request, Json::Value &answer);
/* ==== END pushservice C++ ==== */

/* ==== BEGIN storage C++ (hxmnotifyDb...) ==== */
typedef struct sqlite3 sqlite3;

/* Opens or creates "/usr/brax/etc/hxmnotify.db" (mode 0640) with its tables and triggers.
 * 0, or 1 on failure (a handle left in *ppDb is the caller's to close). */
BRAX_EXPORT int hxmnotifyDbOpen(sqlite3 **ppDb);
/* Runs one statement with the callback and argument, retried while the
 * database is locked, inside the privileged section. 0 or 1. */
BRAX_EXPORT int hxmnotifyDbRunSql(sqlite3 *db, const char *sql, int (*callback)(void *, int, char **, char **),
                                  void *arg);
/* Closes the handle: sqlite3_close's result; NULL gives 0. */
BRAX_EXPORT int hxmnotifyDbClose(sqlite3 *db);
/* ==== END storage C++ ==== */

#endif /* __cplusplus */

#endif /* BRAXSYSNOTIFY_H */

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
/* ==== END text ==== */

/* ==== BEGIN sysnotify (dispatch, content and targets, plug-in hook, permissions) ==== */
/* ==== END sysnotify ==== */

/* ==== BEGIN mail (SMTP settings, recipients, templates, delivery) ==== */
/* ==== END mail ==== */

/* ==== BEGIN sms (settings, providers, texts, delivery) ==== */
/* ==== END sms ==== */

/* ==== BEGIN webhook (C part) ==== */
/* ==== END webhook ==== */

/* ==== BEGIN pushservice (C part) ==== */
/* ==== END pushservice ==== */

/* ==== BEGIN storage (event queue, devices, stopwatch, personal notifications) ==== */
/* ==== END storage ==== */

#ifdef __cplusplus
}  /* extern "C" */
#endif

#ifdef __cplusplus
/* Interfaces with C++ (typed) linkage. */

/* ==== BEGIN utils C++ (sysnotify::utils::Params, BRAXNotifyExecCurl) ==== */
/* ==== END utils C++ ==== */

/* ==== BEGIN sysnotify C++ (GetJSConfigByFn) ==== */
/* ==== END sysnotify C++ ==== */

/* ==== BEGIN webhook C++ (BRAXWEBHOOKPROVIDER, BRAXWEBHOOKCONF) ==== */
/* ==== END webhook C++ ==== */

/* ==== BEGIN pushservice C++ ==== */
/* ==== END pushservice C++ ==== */

/* ==== BEGIN storage C++ (hxmnotifyDb...) ==== */
/* ==== END storage C++ ==== */

#endif /* __cplusplus */

#endif /* BRAXSYSNOTIFY_H */

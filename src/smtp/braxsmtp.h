/*
 * braxsmtp.h - libbraxsmtp, the SMTP library the mail channel loads at run
 * time: the request record and its three operations.
 */
#ifndef BRAXSMTP_H
#define BRAXSMTP_H

#if defined(__GNUC__)
#define BRAXSMTP_EXPORT __attribute__((visibility("default")))
#else
#define BRAXSMTP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One address node (zero it first): display name (or NULL), address, next. */
typedef struct BRAXSMTPADDR {
    char *szName;
    char *szAddress;
    struct BRAXSMTPADDR *pNext;
} BRAXSMTPADDR;

/* One mail to send. The record itself is the caller's; every string and
 * node in it is heap memory released by BRAXSMTPFreeBRAXSMTP. */
typedef struct BRAXSMTP {
    char *szServer;
    int port;
    int authType;          /* 0 none, 1 user and password, 2 OAuth access token (XOAUTH2) */
    char *szUser;
    char *szPassword;      /* password, or the access token with authType 2 */
    int useSSL;            /* 1: implicit TLS on port 465, STARTTLS required on any other */
    BRAXSMTPADDR *pTo;     /* recipients, in the order they are sent */
    BRAXSMTPADDR *pFrom;   /* sender (one node) */
    BRAXSMTPADDR *pCc;     /* copy recipients (header and envelope); NULL in the mail channel */
    BRAXSMTPADDR *pBcc;    /* blind copies (envelope only); NULL in the mail channel */
    char *szSubject;       /* subject as it goes on the wire (an encoded word) */
    char *szBody;
    char *szHeaders;       /* header lines, each ending in "\n" */
    char *szAttachHeaders; /* MIME headers of the attachment part, or NULL */
    char *szMultipartType; /* "multipart/mixed" with an attachment, or NULL */
    char *szBoundary;      /* MIME boundary with an attachment, or NULL */
    char *szAttachPath;    /* file to attach, or NULL */
    int hasAttachment;     /* 1 when there is an attachment */
} BRAXSMTP;

/* Called with one readable line naming the failed stage and the server's reply. */
typedef void (*BRAXSMTPErrorFn)(const char *szError);

/* What a send came to, reported once for every refused recipient
 * (szAddress set, szStage "recipient") and then once for the message
 * (szAddress NULL): sent, or the stage it failed at ("connect", "tls",
 * "auth", "sender", "recipient", "data", "compose"). szReply is the
 * server's reply (control bytes and invalid UTF-8 escaped as \xNN) or the
 * error text; transient is 1 when a later attempt may succeed (no
 * connection, no answer in time, a 4xx reply). Valid during the call. */
typedef struct BRAXSMTPOUTCOME {
    const char *szAddress;
    int sent;
    const char *szStage;
    const char *szReply;
    int transient;
} BRAXSMTPOUTCOME;
typedef void (*BRAXSMTPOutcomeFn)(void *pUser, const BRAXSMTPOUTCOME *pOutcome);

/* Choices of one send beyond the record; zero it first. */
typedef struct BRAXSMTPSENDOPTS {
    const char *szHeloName;       /* the name said in EHLO, or NULL: this host's fully qualified
                                   * name, else the domain of the sender address */
    BRAXSMTPOutcomeFn pfnOutcome; /* or NULL */
    void *pUser;                  /* handed to pfnOutcome */
} BRAXSMTPSENDOPTS;

/* Sends the mail the record describes to every recipient the server
 * accepts; calls pfnError (when not NULL) once for each refused recipient
 * and once for a failure of the whole mail. 0 when the server accepted the
 * message for at least one recipient, else -1. */
BRAXSMTP_EXPORT int BRAXSMTPSendEmail(BRAXSMTP *pSmtp, BRAXSMTPErrorFn pfnError);
/* The same with the choices of pOpts (NULL: as BRAXSMTPSendEmail). */
BRAXSMTP_EXPORT int BRAXSMTPSendEmailEx(BRAXSMTP *pSmtp, BRAXSMTPErrorFn pfnError, const BRAXSMTPSENDOPTS *pOpts);
/* Releases every string and node of the record and clears it (not the
 * record itself). NULL is fine. */
BRAXSMTP_EXPORT void BRAXSMTPFreeBRAXSMTP(BRAXSMTP *pSmtp);
/* Standard Base64 of cb bytes as a new heap string (the caller frees), or
 * NULL on failure. */
BRAXSMTP_EXPORT char *SzBase64Encode(const char *szData, int cb);

#ifdef __cplusplus
}
#endif

#endif

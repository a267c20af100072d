// Pieces shared by the mail settings reader, writer and list handling.
#ifndef BRAX_MAIL_INTERNAL_H
#define BRAX_MAIL_INTERNAL_H

#include <string>
#include <vector>

#include "braxsysnotify.h"
#include "common/attempt.h"
#include "common/raii.h"
#include "smtp/braxsmtp.h"

struct BRAXMAILLIST {
    std::vector<std::string> entries;
};

namespace brax::mail {

// Keys of the SMTP settings file.
inline constexpr const char *kKeyServer = "eventsmtp";
inline constexpr const char *kKeyPort = "eventport";
inline constexpr const char *kKeyAuth = "eventauth";
inline constexpr const char *kKeyUser = "eventuser";
inline constexpr const char *kKeyPassword = "eventpasscrypted";
inline constexpr const char *kKeySSL = "eventusessl";
inline constexpr const char *kKeyMails = "eventmails";
inline constexpr const char *kKeySubjectPrefix = "eventsubjectprefix";
inline constexpr const char *kKeyFromName = "smtp_from_name";
inline constexpr const char *kKeyFromMail = "smtp_from_mail";
inline constexpr const char *kKeyHeloName = BRAX_MAIL_KEY_HELO_NAME;

inline constexpr int kDefaultPort = 25;
inline constexpr char kMailSeparator = ';';
// Every value is read into this many bytes, the recipients into kMailsSize.
inline constexpr int kValueSize = 512;
inline constexpr int kMailsSize = 3210;

// The SMTP library as one send loads it: "libbraxsmtp.so" in the directory
// of the object holding this code (libbraxsysnotify.so, or a test program),
// never found through a search path. Unloaded when the owner goes, so that
// nothing of it outlives the send and a replaced file is the next send's.
struct SmtpLibrary {
    void *handle = nullptr;
    int (*send)(BRAXSMTP *, BRAXSMTPErrorFn) = nullptr;
    // Optional (an SMTP library without it sends with send).
    int (*sendEx)(BRAXSMTP *, BRAXSMTPErrorFn, const BRAXSMTPSENDOPTS *) = nullptr;
    void (*release)(BRAXSMTP *) = nullptr;
    char *(*base64)(const char *, int) = nullptr;

    SmtpLibrary() = default;
    SmtpLibrary(const SmtpLibrary &) = delete;
    SmtpLibrary &operator=(const SmtpLibrary &) = delete;
    ~SmtpLibrary();
    // Loads it and resolves the three calls; false (logged) on failure.
    bool Load();
};

// Releases what a request holds: through the library's own call once it
// is resolved, otherwise here (a request filled before the library loads).
void ReleaseRequest(BRAXSMTP &smtp, const SmtpLibrary &lib);

// BRAXMailReadByTagAndConvertRealEx as the mail channel reads its texts: in
// an HTML mail (MAIL_TYPE "html") the values filled into the body are
// HTML-escaped, so that a share or user name shows as text, never as markup.
int ReadMailTexts(const char *szLang, const char *szTag, char *szSubject, int cbSubject, char **pszBody,
                  SzHash **ppParams, const char *szTextDir);

// What composing a mail came to.
enum class Composed {
    kReady,   // the request is filled; send it
    kSilent,  // a silent stop: mail is off, or no server or no recipient
    kFailed,  // logged
};

// What composing learnt beside the request, for the send and its report.
struct ComposeNotes {
    std::string textDir;              // the template directory used
    std::string heloName;             // from the settings, "" when not set
    std::vector<std::string> to;      // the recipients, once known
    std::string why;                  // a failure's reason
};

// Steps 1 to 17 of a send: template, subject, sender, headers, attachment,
// into the zeroed request, with the SMTP library loaded into lib.
Composed Compose(const char *szTag, SzHash **ppParams, const char *szTo, const BRAXMAIL *pMail,
                 SzHash *pHeaders, BRAXSMTP &smtp, SmtpLibrary &lib, ComposeNotes &notes);

// The recipients a mail goes to, in the order of the request's chain: szTo
// when given, else the stored addresses, the last first.
std::vector<std::string> Recipients(const BRAXMAIL &mail, const char *szTo);

// The attempt a send of the tag would make to the stored recipients, as the
// mail channel would name it (nothing sent).
brax::Attempt PlannedAttempt(const BRAXMAIL &mail, const char *szTag);

// One of the few connections the processes of this system may have open to
// one SMTP server at a time (kSmtpConnectionsPerServer): a sender holds one
// from before it connects until its session is closed, and the senders of a
// burst wait their turn for one instead of being refused by the server for
// too many connections. The slots are lock files (SmtpSlotFile) of the
// notification directory, one per slot and server (a hash of host and port):
// a slot is held by an exclusive flock on its file and goes with the
// process, however it ends.
inline constexpr int kSmtpConnectionsPerServer = 4;
inline constexpr long kSmtpSlotWaitMs = 300000;

class SmtpSlot {
public:
    // Waits at most waitMs for a free slot of server:port.
    SmtpSlot(const std::string &server, int port, long waitMs = kSmtpSlotWaitMs);
    SmtpSlot(const SmtpSlot &) = delete;
    SmtpSlot &operator=(const SmtpSlot &) = delete;
    // False when every slot stayed taken for the whole wait; why() says so.
    // Without slot files to be had (no notification directory, a file that
    // cannot be made) the send goes on without a slot: true.
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }

private:
    UniqueFd held_;
    bool ok_ = true;
    std::string why_;
};

// The appliance path of slot `index` of server:port.
std::string SmtpSlotFile(const std::string &server, int port, int index);

// Reads a key into a buffer of `size` bytes. False on a read error; an
// absent key gives "".
bool ReadKey(const char *szFile, const char *szKey, std::string &out, int size = kValueSize);

}  // namespace brax::mail

#endif

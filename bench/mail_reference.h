// What the mail benchmarks share: a root set up for one notification mail
// to a loopback SMTP server, the very message the library composes for it
// (for the in-process libcurl reference), the upload that feeds it to
// libcurl, and a console reporter that keeps each benchmark's time.
#ifndef BRAX_BENCH_MAIL_REFERENCE_H
#define BRAX_BENCH_MAIL_REFERENCE_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <limits.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "brax_test.h"
#include "braxsysnotify.h"
#include "smtp_internal.h"

namespace brax::bench {

// The notification every mail benchmark sends.
inline constexpr const char kMailTag[] = "DiskWarn";

// A fresh root in the current directory ("./<name>.XXXXXX", its real path),
// made this process's BRAX_ROOT, with the log beside it; "" on failure.
inline std::string MakeRoot(const std::string &name)
{
    std::string tmpl = "./" + name + ".XXXXXX";
    char real[4096];
    if (!mkdtemp(&tmpl[0]) || !realpath(tmpl.c_str(), real))
        return std::string();
    setenv("BRAX_ROOT", real, 1);
    setenv("BRAX_LOG_FILE", (std::string(real) + ".log").c_str(), 1);
    return real;
}

// Writes a file of the root (parents made); aborts when it cannot.
inline void WriteRootFile(const std::string &root, const std::string &appliancePath, const std::string &content)
{
    const std::string real = root + appliancePath;
    brax::test::MakeParents(real);
    std::ofstream out(real, std::ios::binary);
    out << content;
    if (!out)
        std::abort();
}

// Mail switched on, the kMailTag template, two recipients, the server on
// 127.0.0.1:port (STARTTLS when starttls).
inline void WriteMailRoot(const std::string &root, int port, bool starttls)
{
    WriteRootFile(root, "/etc/braxinfo.conf",
                  "maillang=\"enu\"\nsmtp_mail_enabled=\"yes\"\nmailfrom=\"Storage Unit\"\n");
    WriteRootFile(root, "/usr/brax/etc/platform/identity.conf", "hostname=\"nas01.example.com\"\n");
    WriteRootFile(root, "/usr/brax/etc/date_time_format", "date_format=\"Y-m-d\"\ntime_format=\"H:i\"\n");
    WriteRootFile(root, "/var/cache/texts/enu/mails",
                  "[DiskWarn]\nSubject: Disk %DISK% on %HOSTNAME% is failing\nDisk %DISK% reports errors.\n"
                  "Please replace it soon.\n");
    WriteRootFile(root, "/usr/brax/etc/braxsmtp.conf",
                  "eventsmtp=\"127.0.0.1\"\neventport=\"" + std::to_string(port) + "\"\neventauth=\"no\"\n" +
                      "eventusessl=\"" + (starttls ? "yes" : "no") + "\"\n" +
                      "eventmails=\"first@example.com;second@example.com\"\n"
                      "eventsubjectprefix=\"[NAS]\"\nsmtp_from_mail=\"nas@example.com\"\n");
}

// The message the library composes for kMailTag with the root's settings,
// and its envelope ("<address>" forms).
struct ReferenceMail {
    std::string message;
    std::string from;
    std::vector<std::string> rcpts;
};

inline bool ComposeReference(SzHash **params, ReferenceMail &out)
{
    BRAXMAIL m{};
    BRAXSMTP req{};
    std::string error;
    bool ok = BRAXMailGet(&m) == 0 && BRAXMailComposeSMTPStruct(kMailTag, params, nullptr, &m, nullptr, &req) == 0 &&
              brax::smtp::BuildMessage(req, out.message, error);
    if (ok) {
        out.from = std::string("<") + req.pFrom->szAddress + ">";
        for (BRAXSMTPADDR *a = req.pTo; a; a = a->pNext)
            out.rcpts.push_back(std::string("<") + a->szAddress + ">");
    }
    BRAXSMTPFreeBRAXSMTP(&req);
    BRAXMailFree(&m);
    return ok;
}

// libcurl's read callback over a message.
struct Upload {
    const std::string *data;
    size_t at = 0;
    static size_t Read(char *buf, size_t size, size_t n, void *self)
    {
        auto *u = static_cast<Upload *>(self);
        size_t k = std::min(size * n, u->data->size() - u->at);
        std::memcpy(buf, u->data->data() + u->at, k);
        u->at += k;
        return k;
    }
};

// Sends the message to the recipients through the easy handle c (already
// set up with anything of its own, e.g. TLS) and cleans c up: the
// in-process libcurl reference of a mail. True when the server took it.
inline bool PerformMail(CURL *c, const std::string &url, const std::string &from,
                        const std::vector<std::string> &recipients, const std::string &message)
{
    curl_slist *rcpts = nullptr;
    for (const auto &r : recipients)
        rcpts = curl_slist_append(rcpts, r.c_str());
    Upload up{&message};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Upload::Read);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_slist_free_all(rcpts);
    curl_easy_cleanup(c);
    return ok;
}

// The console report, keeping each benchmark's real time by its name
// without the arguments ("BM_X" of "BM_X/min_time:3.000/real_time"). With
// --benchmark_repetitions=N it keeps the fastest repetition, the figure
// least disturbed by other work on a shared machine.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            const double t = r.GetAdjustedRealTime();
            auto it = times.find(name);
            if (it == times.end() || t < it->second)
                times[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace brax::bench

#endif

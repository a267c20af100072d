// SMS delivery, version 1: the provider's URL template filled with raw
// values and fetched once per phone by the command-line client wget.
//
// The filled URL carries the account password, and a command line can be
// read by every local user, so wget reads the URL from its standard input
// (a socket of this process) and never gets it as an argument; no file
// holds it, so nothing is left behind when the sender is interrupted.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/edge.h"
#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "common/names.h"
#include "common/attempt.h"
#include "sms_send_internal.h"
#include "utils/curl_limits.h"
#include "utils/request_text.h"

namespace brax::sms {
namespace {

constexpr const char *kWget = "/usr/bin/wget";
constexpr size_t kTextBuf = 1024;
constexpr size_t kTemplateMax = 2047;
constexpr useconds_t kWaitPauseUs = 20000;

// The URL as a line of wget's input: control characters (which would
// end the line or start another URL) percent-encoded; the rest as it is.
std::string InputLine(const std::string &url)
{
    std::string line;
    for (char ch : url) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            line += hex;
        } else {
            line += ch;
        }
    }
    return line + "\n";
}

// Waits for the child until the deadline; then kills it. Its exit status,
// or -1 when it was killed at the deadline.
int WaitWithDeadline(pid_t pid, long deadlineMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR)
            return 127;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        ::usleep(kWaitPauseUs);
    }
}

// Fetches the URL once with wget, its answer discarded, within the
// transfer limit of every HTTP request of the channel (wget's own
// --timeout bounds each read only). wget's exit status, -1 when it was
// killed at the deadline, 127 when it could not be started.
int Fetch(const std::string &url)
{
    BRAX_LOG(LOG_DEBUG, "%s:%d %s %s", kWget, MaskSecrets(url).c_str());
    const std::string program = Path(kWget);
    const std::string caOption = "--ca-certificate=" + CaBundlePath();
    const char *const args[] = {kWget,         "--no-config",     "-q", "-O", "-", "--tries=1", "--timeout=30",
                                "--max-redirect=0", caOption.c_str(), "-i", "-", "--", nullptr};
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to create the URL channel for wget (%m)");
        return 127;
    }
    UniqueFd ours(sv[0]), theirs(sv[1]);
    const std::vector<std::string> env = brax::ChildEnvironment();
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", errno);
        return 127;
    }
    if (pid == 0) {
        // wget must not outlive its sender, whatever ends the sender.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        if (::dup2(theirs.get(), 0) < 0 || null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
            ::_exit(127);
        // wget reads proxies and its settings from the environment and
        // would keep the sender's descriptors: it gets neither.
        ::close_range(3, ~0U, 0);
        ::execve(program.c_str(), const_cast<char *const *>(args), envp.data());
        ::_exit(127);
    }
    theirs.reset();
    const std::string line = InputLine(url);
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::send(ours.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // wget is gone; its status tells
        done += static_cast<size_t>(n);
    }
    ours.reset();
    const int status = WaitWithDeadline(pid, sysnotify::utils::CurrentCurlTimeLimits().transferMs);
    if (status < 0)
        BRAX_LOG(LOG_ERR, "%s:%d wget did not finish within %ld ms and was killed",
                 sysnotify::utils::CurrentCurlTimeLimits().transferMs);
    return status;
}

// The outcome of one wget run as a report states it.
void Outcome(int status, Attempt &a)
{
    a.sent = status == 0;
    a.stage = status == 0 ? "done" : status == 127 ? "exec" : status == 4 ? "connect" : status == 5 ? "tls" : "http";
    // 4: network failure; -1: killed at the deadline.
    a.transient = status == 4 || status < 0;
    a.detail = status < 0 ? "time-out: killed at the transfer deadline" : "wget exit status " + std::to_string(status);
}

// Every occurrence of from replaced by to; false when there is none.
bool ReplaceAll(std::string &text, const std::string &from, const std::string &to)
{
    return sysnotify::utils::ReplaceAll(text, from, to) > 0;
}

// "@@PHONE@@" of the URL filled with the phone (every byte but a digit
// percent-encoded), then the fetch, reported as one attempt. false
// (logged) when the URL cannot be filled.
bool SendToPhone(std::string url, const std::string &formed, const std::string &tag,
                 const std::string &text, const std::string &sep, int kind)
{
    if (!ReplaceAll(url, "@@PHONE@@", UrlPhone(formed))) {
        SMS_LOG_WITH_ERR(kMsgUrlFailed);
        return false;
    }
    AttemptTimer timer;
    Attempt a;
    a.channel = "sms";
    a.target = MaskPhone(formed);
    a.tag = tag;
    a.resend = SmsResendText(tag, text, sep, formed, kind);
    Outcome(Fetch(url), a);
    a.durationMs = timer.ElapsedMs();
    ReportAttempt(a);
    return true;
}

void SendMessage(const char *szTag, SzHash **ppHashParam, const BRAXSMS *pSms, int kind, int phoneFormat)
{
    CPtr<char> text(static_cast<char *>(std::calloc(kTextBuf, 1)));
    if (!text) {
        BRAX_LOG(LOG_ERR, kMsgCallocFailed, errno);
        return;
    }
    SettingBase setting;
    if (!ReadSetting(pSms, setting, CopyCommon<BRAXSMS>, BRAX_HERE)) {
        SMS_LOG_WITH_ERR(kMsgSettingFailed);
        return;
    }
    if (BRAXSmsIntervalCheck(setting.intervalEnabled, setting.interval, kind) != 0)
        return;

    std::string lang;
    if (!ReadMailLang(lang)) {
        SMS_LOG_WITH_ERR("%s:%d Failed to get maillang, use enu instead.[0x%04X %s:%d]");
        lang = brax::kDefaultLang;
    }
    const char *textDir = setting.hasTextDir ? setting.textDir.c_str() : nullptr;
    const bool unicode = setting.provider == "clickatell";
    // Read with its spaces: the separator replaces them here, and a retry
    // gets both.
    const std::string sep = unicode ? " " : setting.sepChar;
    int rc = BRAXSmsReadByTagAndConvert(unicode ? lang.c_str() : brax::kDefaultLang, szTag, " ", text.get(),
                                        static_cast<int>(kTextBuf), ppHashParam, textDir);
    if (rc != 0) {
        SMS_LOG_WITH_ERR(kMsgContentFailed);
        return;
    }
    std::string sent = text.get();
    if (unicode)
        sent = UnicodeForm(sent);
    else
        ReplaceAll(sent, " ", sep);
    std::string url = unicode ? setting.tmpl + "&unicode=1" : setting.tmpl;
    if (url.size() > kTemplateMax) {
        BRAX_LOG(LOG_WARNING, "%s:%d The URL template (%d bytes) does not fit %d bytes and was cut",
                 static_cast<int>(url.size()), static_cast<int>(kTemplateMax + 1));
        url.resize(kTemplateMax);
    }
    ReplaceAll(url, "@@USER@@", setting.user);
    ReplaceAll(url, "@@PASS@@", setting.passwd);
    ReplaceAll(url, "@@FROM@@", setting.user);
    ReplaceAll(url, "@@ID@@", setting.passwd);
    if (!ReplaceAll(url, "@@TEXT@@", sent)) {
        SMS_LOG_WITH_ERR(kMsgUrlFailed);
        return;
    }
    const std::string tag = szTag ? szTag : "";
    const std::string phone1 = FormPhone(setting.phone1.c_str(), phoneFormat, 1);
    if (!SendToPhone(url, phone1, tag, text.get(), sep, kind))
        return;
    if (!setting.phone2.empty())
        SendToPhone(url, FormPhone(setting.phone2.c_str(), phoneFormat, 2), tag, text.get(), sep,
                    kind);
}

}  // namespace
}  // namespace brax::sms

extern "C" {

void BRAXSmsSendMessage(const char *szTag, SzHash **ppHashParam, const BRAXSMS *pSms, int kind, int phoneFormat)
{
    brax::EdgeVoid(BRAX_HERE, __func__,
                   [&] { brax::sms::SendMessage(szTag, ppHashParam, pSms, kind, phoneFormat); });
}

void BRAXSmsSendMessageWithoutBlock(const char *szTag, SzHash **ppHashParam, const BRAXSMS *pSms, int kind,
                                    int phoneFormat)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] {
        if (!szTag || !*szTag)
            return;
        brax::RunDetached(BRAX_HERE, [&] { brax::sms::SendMessage(szTag, ppHashParam, pSms, kind, phoneFormat); });
    });
}

}  // extern "C"

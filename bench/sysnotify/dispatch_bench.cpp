// The dispatcher's costs, each in a fresh root laid out by make-root.sh with
// the stand-ins, and a local HTTP peer on 127.0.0.1 answering every request:
//
//  - NonBlockingSend: the caller's latency of BRAXSysNotifySendNotifiction
//    with every channel on (relay, desktop, mail, SMS, push, webhook);
//    median_ms and p90_ms (sends made while no earlier delivery was under
//    way) beside the goals (5 and 8 ms) and their ratios, and burst_median_ms
//    and burst_p90_ms, each of a send made right after another, while that
//    one's delivery program still worked beside it.
//  - NonBlockingSendTrivialPrograms: the same with the outside programs the
//    caller waits for (relay, desktop, the two web server port queries)
//    replaced by a script that only exits, beside spawn_ms, the bare cost of
//    starting and waiting for those programs with posix_spawn from one
//    thread in the order the send runs them (the relay beside the two port
//    queries, then the desktop), measured alternately in the same run;
//    own_ms is the library's share (the difference). serial_spawn_ms is the
//    bare cost of the same programs one after the other.
//  - LargeCaller: the send of NonBlockingSend from this process as it is
//    (small_ms) and then holding 256 MiB of touched memory (large_ms);
//    extra_ms is the difference (goal: at most 2 ms, extra_ratio to it);
//    large_ratio is large_ms to small_ms.
//  - ManySends: 10,000 non-blocking sends in a row (BRAX_BENCH_SENDS changes
//    the count), then zombies of this process, temporary files left in the
//    root's /tmp once the children are done, and the peak of live processes
//    of the root (sampled every 20 ms).
//  - MailBurst: 200 non-blocking sends in a row (mail only) against a
//    loopback SMTP server that counts the connections open at once and
//    takes 20 ms to accept each message (data_delay_ms):
//    peak_connections (the limit: limit), burst_ms until the server has
//    taken all of them, beside session_ms, one SMTP session sending the same
//    200 messages one after the other from this process (the floor), and
//    their ratio; delivered counts the messages taken.
//  - WebhookVsCurl: a blocking send with only the webhook channel against the
//    same POST made by /usr/bin/curl and by libcurl in this process,
//    alternately in one run; ours_ms, curl_ms, libcurl_ms, ratio (ours to
//    curl; goal at most 2) and libcurl_ratio.
//  - SilenceRead: what a delivery pays to learn whether a silence holds a
//    channel (BRAXNotifySilenceFind: the store opened and read, the
//    patterns matched), with no store (absent_us) and with 20 silences in
//    force (find_us), beside one read of a key of the appliance settings
//    (settings_us, the reference), alternately in one run; ratio is find_us
//    to settings_us, goal_ratio find_us to the goal of 1000 us. A send that
//    does not block makes this read in its delivery program, not in the
//    caller.
//
// Run from a directory on the disk to measure: the roots are made there. The
// root's /tmp is a directory on a tmpfs (/dev/shm), as /tmp is on the
// appliance.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "braxsysnotify.h"
#include "loopback_peer.h"
#include "smtp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using brax::bench::Peer;

void Write(const std::string &path, const std::string &text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::abort();
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh root with the sample data and the stand-ins; the channels named
// by the flags point at the peer.
std::string NewRoot(const Peer &peer, bool everyChannel)
{
    char cwd[4096];
    std::string root = std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/bench-root.XXXXXX";
    if (!mkdtemp(&root[0]))
        std::abort();
    // The root's /tmp on a tmpfs, as on the appliance.
    std::string shm = "/dev/shm/bench-tmp.XXXXXX";
    if (!mkdtemp(&shm[0]) || chmod(shm.c_str(), 01777) != 0 || symlink(shm.c_str(), (root + "/tmp").c_str()) != 0)
        std::abort();
    std::string cmd = "bash '" BRAX_SOURCE_DIR "/scripts/make-root.sh' -q '" + root + "' '" BRAX_BINARY_DIR "'";
    if (std::system(cmd.c_str()) != 0)
        std::abort();
    // The appliance's administrators, whom the desktop notifier addresses.
    Write(root + "/usr/brax/etc/platform/groups", "administrators=\"root\"\n");
    setenv("BRAX_ROOT", root.c_str(), 1);
    const std::string url = peer.Url();
    Write(root + "/usr/brax/etc/braxwebhook.conf",
          "{\"bench\": {\"needssl\": false, \"port\": 80, \"req_header\": \"Content-Type: application/json\", "
          "\"req_method\": \"post\", \"template\": \"" + url + "hook\", \"type\": \"custom\", \"url\": \"" + url +
              "\", \"req_param\": \"{\\\"text\\\":\\\"@@FULLTEXT@@\\\"}\", \"prefix\": \"[%HOSTNAME%]\", "
              "\"sepchar\": \" \"}}");
    // No retries: the mail, which no server takes here, would keep a retry
    // runner waiting for its next attempt, and the benchmarks measure sends.
    std::string info = "product=\"HarBox DS-420\"\nmailfrom=\"Har Box Inc.\"\nmaillang=\"enu\"\n"
                       "pushservice_hx_info_updated=\"yes\"\nnotification_retry_schedule=\"0\"\n";
    std::string filter = "cms_relaying_tag=\"mobile\"\n";
    if (everyChannel) {
        info += "smtp_mail_enabled=\"yes\"\nnotification_cms_enable=\"yes\"\njoin_hxm_cms=\"yes\"\n"
                "pushservice_hxtoken=\"bench\"\npushservice_hxserial=\"HB42A0012345\"\n";
        filter += "DiskStatusWarning=\"cms,mail,sms,mobile\"\n";
        Write(root + "/usr/brax/etc/braxsmtp.conf",
              "eventsmtp=\"127.0.0.1\"\neventport=\"9\"\neventauth=\"no\"\neventuser=\"\"\neventusessl=\"no\"\neventmails=\"admin@example.com\"\n"
                  "eventsubjectprefix=\"\"\nsmtp_from_name=\"\"\nsmtp_from_mail=\"nas@example.com\"\n");
        Write(root + "/usr/brax/etc/braxsms.conf",
              "[braxsms]\n\tpasswd=\"\"\n\tsms_enable=\"yes\"\n\tphone1code=\"886\"\n\tphone1num=\"123456789\"\n"
              "\tphone2code=\"\"\n\tphone2num=\"\"\n\tserver=\"bench\"\n\tuser=\"joe\"\n\tinterval=\"0\"\n"
              "\tsender=\"NAS\"\n[bench]\n\tsepchar=\" \"\n\turl=\"" + url + "sms\"\n\ttemplate=\"" + url +
                  "sms?to=@@PHONE@@&text=@@TEXT@@\"\n\tport=\"80\"\n\tneedssl=\"no\"\n\treq_method=\"get\"\n"
                  "\treq_header=\"\"\n\treq_param=\"\"\n\tapi_key=\"\"\n");
        Write(root + "/etc.defaults/braxinfo.conf", "pushservice_server=\"" + url + "\"\n");
    }
    Write(root + "/etc/braxinfo.conf", info);
    Write(root + "/usr/brax/etc/notification/notification_filter.settings", filter);
    std::ofstream(root + "/usr/brax/braxman/webman/texts/enu/mails", std::ios::app)
        << "\n[cms_relaying_tag]\nSubject: %CMS_SUBJECT%\n%CMS_BODY%\n";
    // The push channel renders from the cached copy of the texts.
    cmd = "mkdir -p '" + root + "/var/cache/texts/enu' && cp '" + root + "/usr/brax/braxman/webman/texts/enu/mails' '" +
          root + "/var/cache/texts/enu/mails'";
    if (std::system(cmd.c_str()) != 0)
        std::abort();
    return root;
}

void RemoveRoot(const std::string &root)
{
    char shm[4096];
    ssize_t n = readlink((root + "/tmp").c_str(), shm, sizeof(shm) - 1);
    std::string cmd = "rm -rf '" + root + "'" + (n > 0 ? " '" + std::string(shm, static_cast<size_t>(n)) + "'" : "");
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", root.c_str());
    unsetenv("BRAX_ROOT");
}

int Send(const char *tag, int blocking, std::vector<std::pair<const char *, const char *>> pairs)
{
    SzHash *map = BLIBCSzHashAlloc(512);
    for (const auto &p : pairs)
        BLIBCSzHashSetValue(&map, p.first, p.second);
    int rc = BRAXSysNotifySendNotifictionEx(tag, &map, blocking);
    BLIBCSzHashFree(map);
    return rc;
}

// Processes whose environment names this root: the detached channel
// children and the programs they run.
int LiveProcessesOf(const std::string &root)
{
    const std::string mark = "BRAX_ROOT=" + root;
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return -1;
    const std::string self = std::to_string(getpid());
    while (struct dirent *e = readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])) || self == e->d_name)
            continue;
        std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(env, entry, '\0'))
            if (entry == mark) {
                ++n;
                break;
            }
    }
    closedir(d);
    return n;
}

int Zombies()
{
    int n = 0;
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0)
        ++n;
    return n;
}

int TmpFiles(const std::string &root)
{
    int n = 0;
    DIR *d = opendir((root + "/tmp").c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "notify.config.lock" && name.rfind("LastSmsTime", 0) != 0)
            ++n;
    }
    closedir(d);
    return n;
}

void WaitUntilQuiet(const std::string &root)
{
    for (int i = 0; i < 3000 && LiveProcessesOf(root) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

constexpr double kGoalMedianMs = 5;
constexpr double kGoalP90Ms = 8;

double Percentile(std::vector<double> v, int percent)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() * static_cast<size_t>(percent) / 100];
}
double Median(const std::vector<double> &v) { return Percentile(v, 50); }

int SendDiskWarning() { return Send("DiskStatusWarning", 0, {{"%DISKNAME%", "Disk 3"}}); }

void NonBlockingSend(benchmark::State &state)
{
    Peer peer;
    std::string root = NewRoot(peer, true);
    std::vector<double> quiet, burst;
    for (auto _ : state) {
        // A send while no earlier delivery is still under way, then one at
        // once after it, while that one's delivery program still works.
        WaitUntilQuiet(root);
        for (std::vector<double> *samples : {&quiet, &burst}) {
            auto t0 = Clock::now();
            int rc = SendDiskWarning();
            samples->push_back(Ms(Clock::now() - t0));
            if (rc != 0)
                state.SkipWithError("send failed");
        }
    }
    const double median = Median(quiet), p90 = Percentile(quiet, 90);
    state.counters["median_ms"] = median;
    state.counters["p90_ms"] = p90;
    state.counters["burst_median_ms"] = Median(burst);
    state.counters["burst_p90_ms"] = Percentile(burst, 90);
    state.counters["goal_median_ms"] = kGoalMedianMs;
    state.counters["goal_p90_ms"] = kGoalP90Ms;
    state.counters["median_ratio"] = median / kGoalMedianMs;
    state.counters["p90_ratio"] = p90 / kGoalP90Ms;
    state.counters["burst_median_ratio"] = Median(burst) / kGoalMedianMs;
    WaitUntilQuiet(root);
    RemoveRoot(root);
}
BENCHMARK(NonBlockingSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// Starts the program (real path, arguments after it) with posix_spawn, its
// output to /dev/null; the pid, or -1.
pid_t Spawn(const std::string &path, std::vector<const char *> args)
{
    args.insert(args.begin(), path.c_str());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char *const *>(args.data()), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}
bool Reap(pid_t pid)
{
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same with the outside programs the caller waits for replaced by a
// script that only exits, beside the bare cost of running those programs.
void NonBlockingSendTrivialPrograms(benchmark::State &state)
{
    Peer peer;
    std::string root = NewRoot(peer, true);
    const std::string relay = root + "/usr/brax/bin/braxnclient_send", desktop = root + "/usr/brax/bin/braxhxmnotify",
                      w3 = root + "/usr/brax/bin/braxw3";
    for (const std::string &path : {relay, desktop, w3}) {
        std::remove(path.c_str());
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        chmod(path.c_str(), 0755);
    }
    std::vector<double> ms, spawn, serial;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int rc = SendDiskWarning();
        auto t1 = Clock::now();
        // As the send runs them: the relay beside the two port queries,
        // then the desktop once the answers are in.
        pid_t relayPid = Spawn(relay, {"tag=DiskStatusWarning", "hashfile=/tmp/x", "textdir="});
        pid_t http = Spawn(w3, {"--get-hxm-port"}), https = Spawn(w3, {"--get-hxm-ssl-port"});
        bool ran = Reap(http) && Reap(https);
        ran = Reap(Spawn(desktop, {"@administrators", "DiskStatusWarning", "{}"})) && ran;
        ran = Reap(relayPid) && ran;
        auto t2 = Clock::now();
        // One after the other, as a send without overlap would.
        ran = Reap(Spawn(relay, {"tag=DiskStatusWarning", "hashfile=/tmp/x", "textdir="})) && ran;
        http = Spawn(w3, {"--get-hxm-port"});
        https = Spawn(w3, {"--get-hxm-ssl-port"});
        ran = Reap(http) && Reap(https) && ran;
        ran = Reap(Spawn(desktop, {"@administrators", "DiskStatusWarning", "{}"})) && ran;
        auto t3 = Clock::now();
        ms.push_back(Ms(t1 - t0));
        spawn.push_back(Ms(t2 - t1));
        serial.push_back(Ms(t3 - t2));
        if (rc != 0 || !ran)
            state.SkipWithError("send or program failed");
    }
    const double median = Median(ms), bare = Median(spawn);
    state.counters["median_ms"] = median;
    state.counters["spawn_ms"] = bare;
    state.counters["own_ms"] = median - bare;
    state.counters["serial_spawn_ms"] = Median(serial);
    state.counters["goal_median_ms"] = 3;
    state.counters["median_ratio"] = median / 3;
    WaitUntilQuiet(root);
    RemoveRoot(root);
}
BENCHMARK(NonBlockingSendTrivialPrograms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The send from this process as it is and then while it holds 256 MiB of
// touched memory: a fork copies the caller's page tables.
void LargeCaller(benchmark::State &state)
{
    Peer peer;
    std::string root = NewRoot(peer, true);
    const size_t kLarge = 256u << 20;
    std::vector<double> small, large;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            auto t0 = Clock::now();
            if (SendDiskWarning() != 0)
                state.SkipWithError("send failed");
            small.push_back(Ms(Clock::now() - t0));
        }
        void *mem = mmap(nullptr, kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            std::abort();
        std::memset(mem, 1, kLarge);
        for (int i = 0; i < 100; ++i) {
            auto t0 = Clock::now();
            if (SendDiskWarning() != 0)
                state.SkipWithError("send failed");
            large.push_back(Ms(Clock::now() - t0));
        }
        munmap(mem, kLarge);
    }
    const double s = Median(small), l = Median(large);
    state.counters["small_ms"] = s;
    state.counters["large_ms"] = l;
    state.counters["extra_ms"] = l - s;
    state.counters["goal_extra_ms"] = 2;
    state.counters["large_ratio"] = s > 0 ? l / s : 0;
    state.counters["extra_ratio"] = (l - s) / 2;
    WaitUntilQuiet(root);
    RemoveRoot(root);
}
BENCHMARK(LargeCaller)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void ManySends(benchmark::State &state)
{
    const char *env = std::getenv("BRAX_BENCH_SENDS");
    const int sends = env ? std::atoi(env) : 10000;
    Peer peer;
    std::string root = NewRoot(peer, true);
    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            int n = LiveProcessesOf(root);
            if (n > peak)
                peak = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int failed = 0;
    for (auto _ : state)
        for (int i = 0; i < sends; ++i)
            failed += SendDiskWarning() != 0;
    WaitUntilQuiet(root);
    sampling = false;
    sampler.join();
    state.counters["sends"] = sends;
    state.counters["failed"] = failed;
    state.counters["zombies"] = Zombies();
    state.counters["tmp_files_left"] = TmpFiles(root);
    state.counters["peak_live_children"] = peak.load();
    state.counters["peer_requests"] = static_cast<double>(peer.Requests());
    RemoveRoot(root);
}
BENCHMARK(ManySends)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One SMTP session on 127.0.0.1:port sending the message count times: the
// conversation of the burst's mails without any connection of their own.
double OneSessionMs(int port, const std::string &message, int count)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string in;
    // Reads one reply (the last line of a multi-line one); false on EOF.
    auto reply = [&] {
        char buf[4096];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n")) != std::string::npos) {
                const std::string line = in.substr(0, end);
                in.erase(0, end + 2);
                if (line.size() < 4 || line[3] == ' ')
                    return true;
            }
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0)
                return false;
            in.append(buf, static_cast<size_t>(n));
        }
    };
    auto say = [&](const std::string &s) { return write(c, s.data(), s.size()) == static_cast<ssize_t>(s.size()); };
    auto t0 = Clock::now();
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || !reply() ||
        !say("EHLO bench\r\n") || !reply())
        std::abort();
    for (int i = 0; i < count; ++i)
        if (!say("MAIL FROM:<nas@example.com>\r\n") || !reply() || !say("RCPT TO:<admin@example.com>\r\n") ||
            !reply() || !say("DATA\r\n") || !reply() || !say(message + ".\r\n") || !reply())
            std::abort();
    say("QUIT\r\n");
    reply();
    const double ms = Ms(Clock::now() - t0);
    close(c);
    return ms;
}

constexpr int kSmtpDataDelayMs = 20;

void MailBurst(benchmark::State &state)
{
    constexpr int kSends = 200;
    Peer peer;
    // A server that takes 20 ms to accept each message.
    brax::bench::SmtpPeer smtp(kSmtpDataDelayMs);
    std::string root = NewRoot(peer, false);
    Write(root + "/usr/brax/etc/braxsmtp.conf",
          "eventsmtp=\"127.0.0.1\"\neventport=\"" + std::to_string(smtp.Port()) +
              "\"\neventauth=\"no\"\neventuser=\"\"\neventusessl=\"no\"\neventmails=\"admin@example.com\"\n"
              "eventsubjectprefix=\"\"\nsmtp_from_name=\"\"\nsmtp_from_mail=\"nas@example.com\"\n");
    Write(root + "/usr/brax/etc/notification/notification_filter.settings", "DiskStatusWarning=\"mail\"\n");
    std::ofstream(root + "/etc/braxinfo.conf", std::ios::app) << "smtp_mail_enabled=\"yes\"\n";
    double burstMs = 0, sessionMs = 0;
    int peak = 0;
    long delivered = 0;
    for (auto _ : state) {
        smtp.ResetCounts();
        auto t0 = Clock::now();
        for (int i = 0; i < kSends; ++i) {
            const std::string disk = "Disk " + std::to_string(i);
            if (Send("DiskStatusWarning", 0, {{"%DISKNAME%", disk.c_str()}}) != 0)
                state.SkipWithError("send failed");
        }
        for (int i = 0; i < 120000 && smtp.Messages() < kSends; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        burstMs = Ms(Clock::now() - t0);
        peak = smtp.Peak();
        delivered = smtp.Messages();
        WaitUntilQuiet(root);
        sessionMs = OneSessionMs(smtp.Port(), smtp.LastMessage(), kSends);
    }
    state.counters["sends"] = kSends;
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["peak_connections"] = peak;
    state.counters["limit"] = 4;  // the library's connections per SMTP server
    state.counters["burst_ms"] = burstMs;
    state.counters["session_ms"] = sessionMs;
    state.counters["ratio"] = sessionMs > 0 ? burstMs / sessionMs : 0;
    state.counters["data_delay_ms"] = kSmtpDataDelayMs;
    RemoveRoot(root);
}
BENCHMARK(MailBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int Curl(const std::string &url, const std::string &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/curl", "curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
              "-d", body.c_str(), url.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t Discard(char *, size_t size, size_t n, void *) { return size * n; }

// The same POST made with libcurl in this process: what one request costs.
bool LibcurlPost(const std::string &url, const std::string &body)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        return false;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

void WebhookVsCurl(benchmark::State &state)
{
    Peer peer;
    std::string root = NewRoot(peer, false);
    const std::string url = peer.Url() + "hook";
    const std::string body = "{\"text\":\"[bench]\nDisk 3 is failing\"}";
    std::vector<double> ours, curl, libcurl;
    long before = peer.Requests();
    for (auto _ : state) {
        auto t0 = Clock::now();
        Send("cms_relaying_tag", 1, {{"%CMS_SUBJECT%", "Disk 3 is failing"}, {"%CMS_BODY%", "."}});
        auto t1 = Clock::now();
        if (Curl(url, body) != 0)
            state.SkipWithError("curl failed");
        auto t2 = Clock::now();
        if (!LibcurlPost(url, body))
            state.SkipWithError("libcurl failed");
        auto t3 = Clock::now();
        ours.push_back(Ms(t1 - t0));
        curl.push_back(Ms(t2 - t1));
        libcurl.push_back(Ms(t3 - t2));
    }
    const double o = Median(ours), c = Median(curl), l = Median(libcurl);
    state.counters["ours_ms"] = o;
    state.counters["curl_ms"] = c;
    state.counters["libcurl_ms"] = l;
    state.counters["ratio"] = c > 0 ? o / c : 0;
    state.counters["libcurl_ratio"] = l > 0 ? o / l : 0;
    state.counters["peer_requests"] = static_cast<double>(peer.Requests() - before);
    RemoveRoot(root);
}
BENCHMARK(WebhookVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace

void SilenceRead(benchmark::State &state)
{
    Peer peer;
    std::string root = NewRoot(peer, false);
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    auto find = [] {
        char *detail = nullptr;
        const int rc = BRAXNotifySilenceFind("DiskStatusWarning", "mail", &detail);
        std::free(detail);
        return rc;
    };
    std::vector<double> absent, found, settings;
    for (int i = 0; i < 200; ++i) {
        auto t0 = Clock::now();
        find();
        absent.push_back(us(Clock::now() - t0));
    }
    const long long until = static_cast<long long>(time(nullptr)) + 3600;
    for (int i = 0; i < 19; ++i)
        BRAXNotifySilenceAdd(("Fan" + std::to_string(i) + "*").c_str(), nullptr, until, "bench", "bench", nullptr, 0);
    BRAXNotifySilenceAdd("Disk*", "mail", until, "replacing disk 3", "bench", nullptr, 0);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (find() != 1)
            state.SkipWithError("no silence found");
        found.push_back(us(Clock::now() - t0));
        char lang[16];
        t0 = Clock::now();
        BLIBCFileGetKeyValue(BLIBC_INFO_FILE, "maillang", lang, sizeof(lang));
        settings.push_back(us(Clock::now() - t0));
    }
    const double f = Median(found), s = Median(settings);
    state.counters["absent_us"] = Median(absent);
    state.counters["find_us"] = f;
    state.counters["find_p90_us"] = Percentile(found, 90);
    state.counters["settings_us"] = s;
    state.counters["ratio"] = s > 0 ? f / s : 0;
    state.counters["goal_us"] = 1000;
    state.counters["goal_ratio"] = f / 1000;
    RemoveRoot(root);
}
BENCHMARK(SilenceRead)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

BENCHMARK_MAIN();

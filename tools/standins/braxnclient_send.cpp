// Stand-in for /usr/brax/bin/braxnclient_send, which relays a notification to
// the central management server:
//
//   braxnclient_send tag=TAG hashfile=FILE textdir=DIR
//
// Each relay is appended to $BRAX_ROOT/var/log/brax/cms_relay (mode 0600: the
// parameters may hold secrets) as a block of lines "tag=...", "textdir=...",
// "hashfile=..." and "mode=..." (the parameters file's mode, or "missing"
// when it is no regular file), then the parameters file's lines as they
// stand, then an empty line. The block is written in one append, so relays
// that run together do not mix lines. Exit status 0 recorded, 1 the log's
// directory cannot be made or the block not written whole, 2 usage error or
// the log cannot be opened.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Usage()
{
    std::fputs("usage: braxnclient_send tag=TAG hashfile=FILE textdir=DIR\n", stderr);
    return 2;
}

// The value of ARG when it starts with KEY ("key="), into VALUE.
bool Take(const char *arg, const char *key, std::string &value)
{
    const size_t n = std::strlen(key);
    if (std::strncmp(arg, key, n) != 0)
        return false;
    value = arg + n;
    return true;
}

// mkdir -p: each missing directory of PATH made in turn.
bool MakeDirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string dir = path.substr(0, at);
        struct stat st {};
        if (::mkdir(dir.c_str(), 0777) != 0 && !(errno == EEXIST && ::stat(dir.c_str(), &st) == 0 &&
                                                 S_ISDIR(st.st_mode)))
            return false;
    }
    return true;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { Close(); }
    int Close()
    {
        const int rc = fd >= 0 ? ::close(fd) : 0;
        fd = -1;
        return rc;
    }
};

// The file's whole content, or nothing when it cannot be read.
std::string Content(const std::string &file)
{
    std::string text;
    Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(in.fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    return text;
}

int OpenLog(const std::string &log)
{
    return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

int main(int argc, char **argv)
{
    ::umask(077);
    const char *rootEnv = std::getenv("BRAX_ROOT");
    const std::string root = rootEnv ? rootEnv : "";
    std::string tag, hashfile, textdir;
    if (argc != 4)
        return Usage();
    for (int i = 1; i < argc; ++i)
        if (!Take(argv[i], "tag=", tag) && !Take(argv[i], "hashfile=", hashfile) &&
            !Take(argv[i], "textdir=", textdir))
            return Usage();

    const std::string log = root + "/var/log/brax/cms_relay";
    // The log's directories are made only when they are not there yet.
    Fd out(OpenLog(log));
    if (out.fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (!MakeDirs(log.substr(0, log.rfind('/'))))
            return 1;
        out.fd = OpenLog(log);
    }
    if (out.fd < 0) {
        std::fprintf(stderr, "braxnclient_send: cannot create %s: %s\n", log.c_str(), std::strerror(errno));
        return 2;
    }

    std::string block = "tag=" + tag + "\ntextdir=" + textdir + "\nhashfile=" + hashfile + "\n";
    const std::string file = root + hashfile;
    struct stat st {}, lst {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::lstat(file.c_str(), &lst) == 0 &&
        !S_ISLNK(lst.st_mode)) {
        char mode[16];
        std::snprintf(mode, sizeof(mode), "mode=%o\n", static_cast<unsigned>(st.st_mode & 07777));
        block += mode;
        // Lines as they stand; a last line without its newline ends the
        // block's content as it is.
        for (char c : Content(file))
            if (c != '\0')  // a line reader keeps no NUL bytes
                block += c;
    } else {
        block += "mode=missing\n";
    }
    block += "\n";

    const ssize_t written = ::write(out.fd, block.data(), block.size());
    const bool ok = out.Close() == 0 && written == static_cast<ssize_t>(block.size());
    return ok ? 0 : 1;
}

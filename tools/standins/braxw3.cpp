// Stand-in for /usr/brax/bin/braxw3, the web server control program: prints
// the web interface's HTTP or HTTPS port.
//
//   braxw3 --get-hxm-port | --get-hxm-ssl-port
//
// The ports can be set in $BRAX_ROOT/usr/brax/etc/platform/webman_ports
// (lines http=N and https=N; the first line of a key counts, an empty value
// is the default: 5000 for HTTP, 5001 for HTTPS). Exit status 0, or 2 with a
// usage line for any other first argument. The library runs it at each send
// and waits for it, so it is a small static program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace {

constexpr const char *kPortsFile = "/usr/brax/etc/platform/webman_ports";

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// getline's buffer, grown as lines need it.
struct LineBuffer {
    char *text = nullptr;
    size_t cap = 0;
    ~LineBuffer() { std::free(text); }
};

// The value of the first line "KEY=..." of the ports file, or FALLBACK when
// there is none or it is empty.
const char *Port(const char *key, const char *fallback, LineBuffer &line)
{
    const char *root = std::getenv("BRAX_ROOT");
    char path[4096];
    std::snprintf(path, sizeof(path), "%s%s", root ? root : "", kPortsFile);
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return fallback;
    std::unique_ptr<FILE, FileCloser> in(std::fopen(path, "re"));
    const size_t keyLen = std::strlen(key);
    ssize_t n;
    while (in && (n = ::getline(&line.text, &line.cap, in.get())) >= 0) {
        if (n > 0 && line.text[n - 1] == '\n')
            line.text[n - 1] = '\0';
        if (std::strncmp(line.text, key, keyLen) == 0 && line.text[keyLen] == '=')
            return line.text[keyLen + 1] ? line.text + keyLen + 1 : fallback;
    }
    return fallback;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *op = argc > 1 ? argv[1] : "";
    LineBuffer line;
    if (std::strcmp(op, "--get-hxm-port") == 0) {
        std::printf("%s\n", Port("http", "5000", line));
    } else if (std::strcmp(op, "--get-hxm-ssl-port") == 0) {
        std::printf("%s\n", Port("https", "5001", line));
    } else {
        std::fputs("usage: braxw3 --get-hxm-port | --get-hxm-ssl-port\n", stderr);
        return 2;
    }
    return 0;
}

// A private sandbox root for a fuzz target, made beside the fuzzer binary
// and removed when the fuzzer exits, and small file helpers inside it.
#ifndef BRAX_FUZZ_ROOT_H
#define BRAX_FUZZ_ROOT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brax::fuzz {

inline std::string &RootDir()
{
    static std::string root;
    return root;
}

inline void RemoveRoot()
{
    if (!RootDir().empty())
        ::nftw(
            RootDir().c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
}

// Makes the root, points BRAX_ROOT at it and sends the library's log to
// /dev/null. Call from LLVMFuzzerInitialize.
inline void MakeRoot(char ***argv)
{
    std::string dir = ".";
    if (argv && *argv && (*argv)[0]) {
        std::string self = (*argv)[0];
        size_t slash = self.rfind('/');
        if (slash != std::string::npos)
            dir = self.substr(0, slash);
    }
    std::string tmpl = dir + "/root.XXXXXX";
    if (!::mkdtemp(&tmpl[0])) {
        std::perror("mkdtemp");
        std::abort();
    }
    char *real = ::realpath(tmpl.c_str(), nullptr);
    RootDir() = real ? real : tmpl;
    std::free(real);
    ::setenv("BRAX_ROOT", RootDir().c_str(), 1);
    ::setenv("BRAX_LOG_FILE", "/dev/null", 1);
    std::atexit(RemoveRoot);
}

// The real path of an appliance path inside the root.
inline std::string Real(const std::string &appliancePath) { return RootDir() + appliancePath; }

inline void MakeDirs(const std::string &appliancePath)
{
    std::string path = Real(appliancePath);
    for (size_t at = RootDir().size() + 1; at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

inline void WriteFile(const std::string &appliancePath, const std::string &data)
{
    std::string path = Real(appliancePath);
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::perror(path.c_str());
        std::abort();
    }
    ::close(fd);
}

// The file's content; "" when it does not exist.
inline std::string ReadFile(const std::string &appliancePath)
{
    std::string out;
    if (FILE *f = std::fopen(Real(appliancePath).c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Takes the next piece of the input, up to a line feed (not included) or
// the end; the rest stays in `rest`.
inline std::string NextLine(std::string &rest)
{
    size_t nl = rest.find('\n');
    std::string line = rest.substr(0, nl);
    rest.erase(0, nl == std::string::npos ? rest.size() : nl + 1);
    return line;
}

// The text up to its first NUL, as a C string argument carries it.
inline std::string CString(const std::string &s) { return s.substr(0, s.find('\0')); }

// Stops the run with a message: an invariant does not hold.
[[noreturn]] inline void Fail(const char *what, const std::string &detail = "")
{
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace brax::fuzz

#endif

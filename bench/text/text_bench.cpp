// Speed and memory of the string store and the substitution.
//
// A generated strings file of 207 sections (six key lines and 20 to 60 body
// lines each, about 1 MB) is searched for its first, middle and last tag with
// BRAXNotifyStringGetByFp and with the simplest sequential reader (an fgets
// loop looking for the section line) as the reference. A file four times as
// large shows that the lookup's peak heap use follows the section, not the
// file. BRAXNotifyParamReplace fills 30 patterns into a 4 KB body, once with
// every pattern present and once with none, counting heap allocations.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "text/text_internal.h"
#include "ratio_reporter.h"

// Heap accounting: every malloc family call of the process (operator new
// included) goes through these.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);
extern "C" void *__libc_memalign(size_t, size_t);

namespace {

// Byte figures are malloc_usable_size values, so they run a little above the sizes asked for. The
// counters are plain integers without a lock, so the figures hold only while one thread at a time
// allocates.
struct HeapStats {
    size_t allocs = 0;
    long long current = 0;
    long long peak = 0;
};
// Set up from constants, with no constructor to run, because malloc can be called before the
// dynamic initializers of this program have run.
HeapStats g_heap;

// Runs inside each allocation, so it must not allocate itself. A failed allocation (null) is not
// counted.
void Track(void *p)
{
    if (!p)
        return;
    ++g_heap.allocs;
    g_heap.current += static_cast<long long>(malloc_usable_size(p));
    if (g_heap.current > g_heap.peak)
        g_heap.peak = g_heap.current;
}

// Needs a block that is still allocated, since its size is read from the block itself.
void Untrack(void *p)
{
    if (p)
        g_heap.current -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

extern "C" {
// The replacements call the __libc_ entry points of glibc; a call to the plain name would come
// straight back here and recurse without end.
void *malloc(size_t n)
{
    void *p = __libc_malloc(n);
    Track(p);
    return p;
}
void *calloc(size_t n, size_t m)
{
    void *p = __libc_calloc(n, m);
    Track(p);
    return p;
}
void *realloc(void *old, size_t n)
{
    // The size has to be read now: after the call the old block may already be gone.
    long long oldSize = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void *p = __libc_realloc(old, n);
    // A failed realloc leaves the old block in place, so its bytes stay counted. With n == 0 a
    // null result means that glibc freed the block, and the bytes go. Growing a block from 24 to
    // 40 usable bytes adds 16 to current and one to allocs.
    if (p || n == 0)
        g_heap.current -= oldSize;
    Track(p);
    return p;
}
void *memalign(size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    Track(p);
    return p;
}
// Counted once, through the memalign above.
void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void **pp, size_t align, size_t n)
{
    // Failure is reported by the return value, and *pp is then left as it was.
    void *p = memalign(align, n);
    if (!p)
        return ENOMEM;
    *pp = p;
    return 0;
}
void free(void *p)
{
    // Before the release, while the block's size can still be read.
    Untrack(p);
    __libc_free(p);
}
}

namespace {

using brax::text::kNotifyTagIdCount;
using brax::text::NotifyTagIdTable;

std::string g_dir;
std::string g_file;       // 207 sections
std::string g_bigFile;    // four times as many sections
std::string g_bigLastTag;

// One section: header, six key lines, 20 to 60 body lines of about 120 characters.
void AppendSection(std::string &out, const std::string &tag, unsigned seed)
{
    out += "[" + tag + "]\n";
    out += "Category: Storage\nLevel: Warning\nTitle: Title of " + tag + "\n";
    out += "Desktop: %DISKNAME% on %HOSTNAME% needs attention (" + tag + ").\n";
    out += "AppId: bench.app\nSubject: [%HOSTNAME%] Notification " + tag + "\n";
    // MakeFiles passes i * 7919 as the seed, and 7919 % 41 is 6, so sections 0, 1, 2 and 7 get 20,
    // 26, 32 and 21 lines. The lengths vary along the file yet are the same in each run.
    unsigned lines = 20 + seed % 41;
    for (unsigned i = 0; i < lines; ++i) {
        out += "Body line " + std::to_string(i) + " of " + tag +
               ": the device reports a condition on %DISKNAME% at %TIME% on %DATE%; see %HTTP_URL%.";
        // Pads the current line with dots: the length is counted from the last newline, so a line
        // of 100 characters gets 20. The min keeps the unsigned subtraction from wrapping when a
        // line is already longer than 120.
        out.append(120 - std::min<size_t>(120, out.size() - out.rfind('\n') - 1), '.');
        out += "\n";
    }
    out += "\n";
}

void WriteText(const std::string &path, const std::string &text)
{
    FILE *fp = std::fopen(path.c_str(), "we");
    if (!fp || std::fwrite(text.data(), 1, text.size(), fp) != text.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(fp);
}

void MakeFiles()
{
    // A writable array, since mkdtemp fills in the X characters in place. The path is relative, so
    // the directory is made in the current one.
    char tmpl[] = "bench_text.XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_dir = tmpl;
    std::string text, big;
    for (size_t i = 0; i < kNotifyTagIdCount; ++i)
        AppendSection(text, NotifyTagIdTable[i].tag, static_cast<unsigned>(i * 7919));
    // The three copies carry their own prefix, so no tag of the original set occurs in them. The
    // original text is appended last, which puts g_bigLastTag in the very last section, behind all
    // the others.
    for (int copy = 0; copy < 3; ++copy)
        for (size_t i = 0; i < kNotifyTagIdCount; ++i)
            AppendSection(big, "Extra" + std::to_string(copy) + "_" + NotifyTagIdTable[i].tag,
                          static_cast<unsigned>(i * 7919));
    big += text;
    g_bigLastTag = NotifyTagIdTable[kNotifyTagIdCount - 1].tag;
    g_file = g_dir + "/mails";
    g_bigFile = g_dir + "/mails4";
    WriteText(g_file, text);
    WriteText(g_bigFile, big);
    std::printf("strings file: %zu bytes, %zu sections; large file: %zu bytes, %zu sections\n", text.size(),
                kNotifyTagIdCount, big.size(), kNotifyTagIdCount * 4);
}

// 0 is the first tag, 1 the middle one and any other value the last; with 207 tags these are the
// indexes 0, 103 and 206.
const char *TagAt(int which)
{
    size_t idx = which == 0 ? 0 : which == 1 ? kNotifyTagIdCount / 2 : kNotifyTagIdCount - 1;
    return NotifyTagIdTable[idx].tag;
}

// To be called after the timing loop, when the iteration count is final. allocs is a total and
// becomes a mean per iteration; peak is already the largest of the single calls and is not
// divided.
void SetHeapCounters(benchmark::State &state, size_t allocs, long long peak)
{
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / state.iterations());
    state.counters["peak_heap_B"] = static_cast<double>(peak);
}

void LookupIn(benchmark::State &state, const std::string &file, const char *tag)
{
    // Opened once for all iterations and not rewound here, so each call gets the stream where the
    // previous one left it.
    FILE *fp = std::fopen(file.c_str(), "re");
    NString *rec = BRAXNotifyStringNew();
    size_t allocs = 0;
    long long peak = 0;
    for (auto _ : state) {
        size_t a0 = g_heap.allocs;
        // Lowering the peak to the present use makes peak minus base the extra heap of this one
        // call; otherwise an earlier, higher peak would show through.
        g_heap.peak = g_heap.current;
        long long base = g_heap.current;
        int rc = BRAXNotifyStringGetByFp(fp, tag, rec);
        benchmark::DoNotOptimize(rc);
        allocs += g_heap.allocs - a0;
        peak = std::max(peak, g_heap.peak - base);
        if (rc != 0)
            state.SkipWithError("tag not found");
    }
    SetHeapCounters(state, allocs, peak);
    BRAXNotifyStringFree(rec);
    std::fclose(fp);
}

void BM_Lookup(benchmark::State &state) { LookupIn(state, g_file, TagAt(static_cast<int>(state.range(0)))); }

void BM_LookupLargeFileLast(benchmark::State &state) { LookupIn(state, g_bigFile, g_bigLastTag.c_str()); }

// The reference: the plainest reader that finds the section line.
void BM_ReferenceScan(benchmark::State &state)
{
    // The newline is part of the header, so strcmp accepts only the whole line: the tag Disk would
    // not match a section DiskFull.
    const std::string header = std::string("[") + TagAt(static_cast<int>(state.range(0))) + "]\n";
    FILE *fp = std::fopen(g_file.c_str(), "re");
    char line[4096];
    for (auto _ : state) {
        // Each scan starts at the top, so its cost grows with the position of the tag.
        std::rewind(fp);
        bool found = false;
        while (std::fgets(line, sizeof(line), fp))
            if (std::strcmp(line, header.c_str()) == 0) {
                found = true;
                break;
            }
        benchmark::DoNotOptimize(found);
    }
    std::fclose(fp);
}

struct ReplaceInput {
    std::string body;
    std::vector<std::pair<std::string, std::string>> params;
};

// A 4 KB body with each of the 30 patterns in it (or with none).
ReplaceInput MakeReplaceInput(bool withPatterns)
{
    ReplaceInput in;
    for (int i = 0; i < 30; ++i)
        in.params.emplace_back("%PATTERN_" + std::to_string(i) + "%", "value number " + std::to_string(i));
    int i = 0;
    while (in.body.size() < 4096) {
        in.body += "Some text of the notification body, line " + std::to_string(i) + ": ";
        in.body += withPatterns ? in.params[i % 30].first : std::string("no pattern here");
        in.body += ".\n";
        ++i;
    }
    // Gives both variants exactly the same length, so their timings compare.
    in.body.resize(4096);
    return in;
}

void Replace(benchmark::State &state, bool withPatterns)
{
    ReplaceInput in = MakeReplaceInput(withPatterns);
    SzHash *params = BLIBCSzHashAlloc(512);
    for (const auto &p : in.params)
        BLIBCSzHashSetValue(&params, p.first.c_str(), p.second.c_str());
    NString *rec = BRAXNotifyStringNew();
    size_t allocs = 0;
    long long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The replacement changes the record, so each iteration needs the original body again. The
        // copy is made with the clock stopped and before the heap figures are taken, so it counts
        // in neither. It comes from strdup because the record's content is released with free.
        std::free(rec->content);
        rec->content = strdup(in.body.c_str());
        state.ResumeTiming();
        size_t a0 = g_heap.allocs;
        g_heap.peak = g_heap.current;
        long long base = g_heap.current;
        benchmark::DoNotOptimize(BRAXNotifyParamReplace(rec, params));
        allocs += g_heap.allocs - a0;
        peak = std::max(peak, g_heap.peak - base);
    }
    SetHeapCounters(state, allocs, peak);
    BRAXNotifyStringFree(rec);
    BLIBCSzHashFree(params);
}

void BM_ReplaceAllPatterns(benchmark::State &state) { Replace(state, true); }
void BM_ReplaceNoPattern(benchmark::State &state) { Replace(state, false); }

// Keys listed once per call: the fixed cost that does not depend on the text.
void BM_KeyListOnly(benchmark::State &state)
{
    ReplaceInput in = MakeReplaceInput(false);
    SzHash *params = BLIBCSzHashAlloc(512);
    for (const auto &p : in.params)
        BLIBCSzHashSetValue(&params, p.first.c_str(), p.second.c_str());
    size_t allocs = 0;
    for (auto _ : state) {
        size_t a0 = g_heap.allocs;
        benchmark::DoNotOptimize(brax::text::Keys(params));
        allocs += g_heap.allocs - a0;
    }
    // The peak is not measured here; the 0 only fills the counter.
    SetHeapCounters(state, allocs, 0);
    BLIBCSzHashFree(params);
}

// The argument goes to TagAt. The argument name becomes part of the run's name, as in
// BM_Lookup/first_mid_last:0, which main builds again to find the times, so the two must change
// together.
BENCHMARK(BM_Lookup)->ArgName("first_mid_last")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReferenceScan)->ArgName("first_mid_last")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_LookupLargeFileLast);
BENCHMARK(BM_ReplaceAllPatterns);
BENCHMARK(BM_ReplaceNoPattern);
BENCHMARK(BM_KeyListOnly);


}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Has to come before the run, since the benchmarks open these files by the global paths set
    // here.
    MakeFiles();
    brax::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *names[] = {"first", "middle", "last"};
    for (int i = 0; i < 3; ++i) {
        std::string arg = "/first_mid_last:" + std::to_string(i);
        auto a = reporter.times.find("BM_Lookup" + arg);
        auto b = reporter.times.find("BM_ReferenceScan" + arg);
        // A benchmark filter can leave out either run, so a ratio is printed only when both times
        // exist. A lookup of 30 against a scan of 20 prints 1.50: above 1 the lookup is the slower
        // one.
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
            std::printf("lookup of the %s tag / reference scan: %.2f\n", names[i], a->second / b->second);
    }
    // The files go first, as rmdir removes only an empty directory.
    std::remove(g_file.c_str());
    std::remove(g_bigFile.c_str());
    rmdir(g_dir.c_str());
    benchmark::Shutdown();
    return 0;
}

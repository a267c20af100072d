// Key/value and section files of the platform: any bytes as the file, then
// a set of one key (or one key of one section) and a read of it. What was
// set reads back, and every other line (key/value file) or every other
// section (section file) is left as it was.
//
// Input: a selector byte, the key, the section name (each up to a line
// feed), the value (up to a 0x1E byte; it may hold line ends), then the file.
#include <map>
#include <string>
#include <vector>

#include "braxplatform.h"
#include "fuzz_root.h"

using namespace brax::fuzz;

namespace {

constexpr const char *kKvFile = "/kv/file";
constexpr const char *kProbe = "/kv/probe";
constexpr const char *kSectionFile = "/kv/sections";

// The lines of a text without their line feeds; a last line without one counts.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    // A line feed ends a line rather than starting another: "a\n\nb" gives "a", "" and "b", while
    // "a\n" gives only "a".
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// Whether the platform's reader takes the line as a line of the key.
bool IsKeyLine(const std::string &line, const std::string &key)
{
    // The line goes alone into a file of its own, so the library's reader decides what counts as a
    // key line and no second parser here can disagree with it. A key with an empty value still
    // counts, because the result expected for a read is the value's length plus one.
    WriteFile(kProbe, line + "\n");
    char c;
    return BLIBCFileGetKeyValue(kProbe, key.c_str(), &c, 1) > 0;
}

// Splits the text into the lines that are not the key's, in file order, and counts the key's lines
// in *keyLines.
std::vector<std::string> OtherLines(const std::string &text, const std::string &key, int *keyLines)
{
    std::vector<std::string> other;
    *keyLines = 0;
    for (const std::string &line : Lines(text)) {
        if (IsKeyLine(line, key))
            ++*keyLines;
        else
            other.push_back(line);
    }
    return other;
}

void CheckKeyValue(const std::string &key, const std::string &value, const std::string &text, bool exists)
{
    // Without a file the set has to create one; the state before then counts as empty text.
    if (exists)
        WriteFile(kKvFile, text);
    else
        ::unlink(Real(kKvFile).c_str());
    int rc = BLIBCFileSetKeyValue(kKvFile, key.c_str(), value.c_str(), nullptr);
    std::string after = ReadFile(kKvFile);
    // A refusal is accepted only for a bad argument, and only if the content is untouched.
    // ReadFile gives "" for a missing file too, so an empty file left behind would pass.
    if (rc < 0) {
        if (BLIBCErrGet() != BLIBC_ERR_BAD_ARG)
            Fail("a set failed for another reason than a bad key", key);
        if (after != (exists ? text : ""))
            Fail("a refused set changed the file");
        return;
    }
    // The 'x' fill means the terminator has to come from the library. For the value "ab" the
    // buffer has 4 bytes and the read must return 3, the terminator included.
    std::vector<char> buf(value.size() + 2, 'x');
    int got = BLIBCFileGetKeyValue(kKvFile, key.c_str(), buf.data(), static_cast<int>(buf.size()));
    if (got != static_cast<int>(value.size()) + 1 || value != buf.data())
        Fail("the value set does not read back", key + "\n" + value + "\n" + after);
    int before = 0, now = 0;
    std::vector<std::string> otherBefore = OtherLines(exists ? text : "", key, &before);
    std::vector<std::string> otherAfter = OtherLines(after, key, &now);
    // The text may hold the key on several lines or on none; after a set exactly one is left. Its
    // position is not checked, only the order of the other lines.
    if (now != 1)
        Fail("the key is not on exactly one line", after);
    if (otherBefore != otherAfter)
        Fail("other lines changed", text + "\n----\n" + after);
}

// Reads one section as a sorted map, so two reads compare by content and not by order. A missing
// section and one without pairs both give an empty map.
std::map<std::string, std::string> SectionMap(const char *file, const std::string &name)
{
    std::map<std::string, std::string> out;
    SzHash *h = nullptr;
    if (BLIBCFileGetSection(file, name.c_str(), &h) > 0) {
        SzList *keys = nullptr;
        int n = BLIBCSzHashEnumKey(h, &keys);
        for (int i = 0; i < n; ++i) {
            const char *k = BLIBCSzListGet(keys, i);
            // The strings are copied here, before the list and the hash they come from are freed.
            out[k] = BLIBCSzHashGetValue(h, k);
        }
        BLIBCSzListFree(keys);
    }
    BLIBCSzHashFree(h);
    return out;
}

std::vector<std::string> SectionNames(const char *file)
{
    std::vector<std::string> names;
    SzList *list = nullptr;
    // A negative result skips the loop and gives no names.
    int n = BLIBCFileEnumSection(file, &list);
    for (int i = 0; i < n; ++i)
        names.push_back(BLIBCSzListGet(list, i));
    BLIBCSzListFree(list);
    return names;
}

void CheckSection(const std::string &section, const std::string &key, const std::string &value,
                  const std::string &text)
{
    WriteFile(kSectionFile, text);
    std::vector<std::string> names = SectionNames(kSectionFile);
    // The pairs must be read before the set below, since it rewrites the same file.
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const std::string &n : names)
        before[n] = SectionMap(kSectionFile, n);

    SzHash *h = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&h, key.c_str(), value.c_str());
    int rc = BLIBCFileSetSection(kSectionFile, section.c_str(), h);
    BLIBCSzHashFree(h);
    std::string after = ReadFile(kSectionFile);
    if (rc < 0) {
        if (BLIBCErrGet() != BLIBC_ERR_BAD_ARG)
            Fail("a section set failed for another reason than a bad name", section + "\n" + key);
        if (after != text)
            Fail("a refused section set changed the file");
        return;
    }
    std::vector<char> buf(value.size() + 2, 'x');
    // Unlike the key/value getter, this one reports success as 0 and not as a length.
    if (BLIBCFileGetSectionValue(kSectionFile, section.c_str(), key.c_str(), buf.data(),
                                 static_cast<int>(buf.size())) != 0 ||
        value != buf.data())
        Fail("the section value set does not read back", section + "\n" + key + "\n" + after);

    std::vector<std::string> expectedNames = names;
    // A new section must come last, and an existing one must keep its place in the list.
    if (!before.count(section))
        expectedNames.push_back(section);
    if (SectionNames(kSectionFile) != expectedNames)
        Fail("the sections changed", text + "\n----\n" + after);
    for (const std::string &n : names) {
        std::map<std::string, std::string> expected = before[n];
        // A set merges into the section: with pairs a and b stored, setting a must leave b as it
        // was. A new section is not in names, so only the value read above covers it.
        if (n == section)
            expected[key] = value;
        if (SectionMap(kSectionFile, n) != expected)
            Fail("a section's pairs changed", n + "\n" + text + "\n----\n" + after);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    // The root has to exist first, because MakeDirs builds its paths from it.
    MakeRoot(argv);
    MakeDirs("/kv");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const unsigned selector = data[0];
    // The key and the section are cut off in this order, each call shortening rest. CString drops
    // what follows a NUL, which the library's C string arguments could not carry and the
    // comparisons would otherwise miss.
    std::string key = CString(NextLine(rest));
    std::string section = CString(NextLine(rest));
    // Without a 0x1E byte the whole rest is the value and the file is empty.
    size_t sep = rest.find('\x1e');
    std::string value = CString(rest.substr(0, sep));
    std::string text = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
    // An odd selector tests sections. An even one tests key/value lines, with bit 1 choosing a
    // missing file: 0 starts from the text, 2 from no file.
    if (selector & 1)
        CheckSection(section, key, value, text);
    else
        CheckKeyValue(key, value, text, (selector & 2) == 0);
    return 0;
}

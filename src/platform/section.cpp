// Section files: sections headed by [NAME], each followed by its pairs
// "\tKEY=\"VALUE\"". Lines are read as in key/value files; pairs before the
// first header belong to no section. The first section of a name and the
// first line of a key in it win; writes merge into that first section.
#include "kvfile.h"

#include <cstring>
#include <set>
#include <string>

#include "svcconf.h"

using brax::kv::Line;
using brax::kv::Lines;

namespace {

// Reads and edits section files as a list of parsed lines. The section calls load the whole file,
// and those that need one section find it as an index range and work inside that range. The
// writers change the lines in memory and store them as the last step, so an error before that
// leaves the file as it was. BLIBCFileReplaceSubStr stands apart: it works on the raw bytes of a
// file and knows nothing of sections.
const char kSectionLineFormat[] = "\t%s=\"%s\"\n";

// The section's body is the half-open range [header + 1, end). These are plain indexes, so an
// insert or erase in the lines makes a Range stale.
struct Range {
    size_t header;  // index of the [NAME] line
    size_t end;     // one past its last line
};

// A section runs up to the next header or the end of the file: with headers at 0 and 4 in 6 lines,
// the first ends at 4 and the second at 6.
size_t SectionEnd(const Lines &lines, size_t header)
{
    size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != Line::Section)
        ++i;
    return i;
}

bool FindSection(const Lines &lines, const std::string &name, Range &range)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Section && lines[i].key == name) {
            range = {i, SectionEnd(lines, i)};
            return true;
        }
    }
    return false;
}

// Merges every pair of the map (NULL: none) into lines [from, to).
bool MergePairs(Lines &lines, const SzHash *pHash, size_t from, size_t to)
{
    // The map is read out in full before the first line changes, so a failure here leaves the
    // lines untouched.
    brax::kv::Pairs pairs;
    if (pHash && !brax::kv::PairsOf(pHash, pairs))
        return false;
    // The result of each call becomes the end for the next one, so that later pairs are placed
    // against the range as it then stands.
    for (const auto &p : pairs)
        to = brax::kv::PutPair(lines, brax::kv::FormatPair(kSectionLineFormat, p.first, p.second), from, to);
    return true;
}

// Appends a new section with the map's pairs.
bool AppendSection(Lines &lines, const char *szSection, const SzHash *pHash)
{
    lines.push_back(brax::kv::ParseLine(std::string("[") + szSection + "]"));
    // Both bounds are the index just after the new header. The range is empty, so no pair of an
    // earlier section can be taken for one of this section.
    return MergePairs(lines, pHash, lines.size(), lines.size());
}

int PairCount(const SzHash *pHash) { return pHash ? BLIBCSzHashCount(pHash) : 0; }

}  // namespace

extern "C" {

int BLIBCFileGetSection(const char *szFile, const char *szSection, SzHash **ppHash)
{
    BRAX_CHECK_ARG(szFile && szSection && ppHash, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        Lines lines;
        if (!brax::kv::Load(szFile, lines))
            return -1;
        Range r;
        if (!FindSection(lines, szSection, r)) {
            // A missing section returns 0 with the error set, while a section that exists without
            // pairs returns 1 below.
            BRAX_ERR_SET(BLIBC_ERR_SECTION_MISSING);
            return 0;
        }
        blibc::HashPtr owned;
        if (!*ppHash) {
            owned.reset(BLIBCSzHashAlloc(512));
            if (!owned) {
                BRAX_ERR_SET(BLIBC_ERR_NOMEM);
                return -1;
            }
        }
        SzHash *hash = owned ? owned.get() : *ppHash;
        std::set<std::string> seen;
        for (size_t i = r.header + 1; i < r.end; ++i) {
            const Line &line = lines[i];
            // A failed insert means the key was met before; skipping it keeps a later duplicate
            // from replacing the first value.
            if (line.kind != Line::Pair || !seen.insert(line.key).second)
                continue;
            if (BLIBCSzHashSetValue(&hash, line.key.c_str(), line.value.c_str()) < 0)
                return -1;
        }
        if (owned)
            *ppHash = owned.release();
        // Distinct keys plus one for the header: a section with the lines A, B and A gives 3.
        return static_cast<int>(seen.size()) + 1;
    });
}

int BLIBCFileSetSection(const char *szFile, const char *szSection, const SzHash *pHash)
{
    BRAX_CHECK_ARG(szFile && brax::kv::ValidName(szSection), -1);
    return brax::svc::Guard(-1, __func__, [&] {
        Lines lines;
        if (!brax::kv::LoadForRewrite(szFile, lines))
            return -1;
        Range r;
        // Starting at r.header + 1 keeps the header itself out of the merge. With a NULL map this
        // only makes sure that the section exists.
        bool ok = FindSection(lines, szSection, r) ? MergePairs(lines, pHash, r.header + 1, r.end)
                                                   : AppendSection(lines, szSection, pHash);
        if (!ok || !brax::kv::Store(szFile, lines))
            return -1;
        // Counts the pairs handed in, plus one for the header, whether or not they changed
        // anything in the file.
        return PairCount(pHash) + 1;
    });
}

int BLIBCFileAddSection(const char *szFile, const char *szSection, const SzHash *pHash)
{
    BRAX_CHECK_ARG(szFile && brax::kv::ValidName(szSection), -1);
    return brax::svc::Guard(-1, __func__, [&] {
        Lines lines;
        if (!brax::kv::LoadForRewrite(szFile, lines))
            return -1;
        Range r;
        // Unlike BLIBCFileSetSection, an existing section is an error here and nothing is merged
        // or stored.
        if (FindSection(lines, szSection, r)) {
            BRAX_ERR_SET(BLIBC_ERR_FAILURE);
            return -1;
        }
        if (!AppendSection(lines, szSection, pHash) || !brax::kv::Store(szFile, lines))
            return -1;
        return PairCount(pHash) + 1;
    });
}

int BLIBCFileRemoveSection(const char *szFile, const char *szSection)
{
    BRAX_CHECK_ARG(szFile && szSection, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        Lines lines;
        if (!brax::kv::LoadForRewrite(szFile, lines))
            return -1;
        size_t before = lines.size();
        // Removes each section of the name, not just the first. The search starts anew after every
        // erase because the indexes have shifted, and it ends because each pass takes out at least
        // one header.
        for (Range r; FindSection(lines, szSection, r);)
            lines.erase(lines.begin() + static_cast<long>(r.header), lines.begin() + static_cast<long>(r.end));
        // Nothing was erased, so the file is not rewritten; removing an absent section counts as
        // success.
        if (lines.size() == before)
            return 0;
        return brax::kv::Store(szFile, lines) ? 0 : -1;
    });
}

int BLIBCFileEnumSection(const char *szFile, SzList **ppList)
{
    BRAX_CHECK_ARG(szFile && ppList, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        Lines lines;
        if (!brax::kv::Load(szFile, lines))
            return -1;
        // A new list goes straight to the caller's pointer, so after a later failure the caller
        // still holds it with the names pushed so far.
        if (!*ppList && !(*ppList = BLIBCSzListAlloc(16))) {
            BRAX_ERR_SET(BLIBC_ERR_NOMEM);
            return -1;
        }
        std::set<std::string> seen;
        for (const Line &line : lines) {
            if (line.kind != Line::Section || !seen.insert(line.key).second)
                continue;
            if (BLIBCSzListPush(ppList, line.key.c_str()) < 0)
                return -1;
        }
        // Distinct names found in this file; entries that the list held before the call are not
        // counted.
        return static_cast<int>(seen.size());
    });
}

int BLIBCFileGetSectionValue(const char *szFile, const char *szSection, const char *szKey, char *szValue,
                             int cbValue)
{
    BRAX_CHECK_ARG(szFile && szSection && szKey && szValue && cbValue > 0, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        Lines lines;
        if (!brax::kv::Load(szFile, lines))
            return -1;
        Range r;
        if (!FindSection(lines, szSection, r)) {
            BRAX_ERR_SET(BLIBC_ERR_SECTION_MISSING);
            return -1;
        }
        // The bounds keep a key of the same name in another section from being found.
        long at = brax::kv::FindPair(lines, szKey, r.header + 1, r.end);
        if (at < 0) {
            BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
            return -1;
        }
        // A value longer than cbValue - 1 bytes is cut, and the call still returns 0.
        brax::svc::CopyOut(lines[static_cast<size_t>(at)].value, szValue, cbValue);
        return 0;
    });
}

int BLIBCFileReplaceSubStr(const char *szFile, const char *szFrom, const char *szTo)
{
    // An empty szFrom has to be refused: it would match at pos without moving pos on, and the loop
    // below would not end.
    BRAX_CHECK_ARG(szFile && szFrom && *szFrom && szTo, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        std::string path = blibc::Rooted(szFile);
        std::string data;
        if (!blibc::ReadWholeFile(path, data)) {
            BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
            return -1;
        }
        std::string out;
        const size_t fromLen = std::strlen(szFrom);
        int count = 0;
        size_t pos = 0;
        // Matches are taken from left to right without overlap, and the inserted text is not
        // searched again. Replacing "aa" by "b" in "aaa" matches once at 0, goes on at 2 and gives
        // "ba".
        for (size_t hit; (hit = data.find(szFrom, pos, fromLen)) != std::string::npos; pos = hit + fromLen) {
            out.append(data, pos, hit - pos).append(szTo);
            ++count;
        }
        // Without a match the file is not written at all.
        if (count == 0)
            return 0;
        out.append(data, pos, std::string::npos);
        if (!blibc::WriteFileAtomic(path, out)) {
            BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
            return -1;
        }
        return count;
    });
}

}  // extern "C"

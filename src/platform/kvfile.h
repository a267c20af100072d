// The line model shared by key/value files, section files and the settings
// store. A file is a list of lines; a line is a pair KEY="VALUE", a section
// header [NAME], or anything else (blank, comment, unparsable), which is kept
// byte for byte when the file is written back.
#ifndef BRAXPLATFORM_KVFILE_H
#define BRAXPLATFORM_KVFILE_H

#include <string>
#include <vector>

#include "platform_internal.h"

namespace brax::kv {

struct Line {
    enum Kind { Other, Pair, Section };
    std::string raw;  // the bytes of the line, without the line feed
    Kind kind = Other;
    std::string key;    // Pair: the key; Section: the name
    std::string value;  // Pair: the value, unescaped
};

using Lines = std::vector<Line>;

Line ParseLine(std::string raw);
// The value with backslash, double quote, CR and LF escaped (\\, \", \r, \n).
std::string Escape(const std::string &value);
// True for a line format with exactly two %s (key, value), no other
// conversion than %%, and a line feed at most at its end.
bool ValidFormat(const char *szFormat);
// The pair line the format makes (without its final line feed).
Line FormatPair(const char *szFormat, const std::string &key, const std::string &value);
// A key or section name that reads back as written: non-empty, without '=',
// ']', CR or LF, not starting with '#' or '[', no blanks at either end.
bool ValidName(const char *szName);

// Reads the file (appliance path). Missing file: true with no lines when
// missingOk, else false with 0x0900 recorded.
bool Load(const char *szFile, Lines &lines, bool missingOk = false);
// Load for a rewrite of the file: a missing file is empty, and in a sticky
// directory so is anything at the name but a regular file of the caller's own
// with no other name.
bool LoadForRewrite(const char *szFile, Lines &lines);
// Writes the lines back atomically, each ended by a line feed. False (0x0900)
// with the old file untouched on failure.
bool Store(const char *szFile, const Lines &lines);

// The map's pairs in insertion order; false (0x0200, or 0x0D00 for a key
// that cannot be written) on failure.
using Pairs = std::vector<std::pair<std::string, std::string>>;
bool PairsOf(const SzHash *pHash, Pairs &pairs);

// Index of the first pair line with the key in [from, to), or -1.
long FindPair(const Lines &lines, const std::string &key, size_t from, size_t to);
// Puts the pair into [from, to): replaces the first line of the key and drops
// its later duplicates there, or inserts the line at `to` (before trailing
// blank lines of the range). Returns the new end of the range.
size_t PutPair(Lines &lines, Line pair, size_t from, size_t to);
}  // namespace brax::kv

#endif

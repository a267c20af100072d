// Which strings file a send reads, and in which language.
#ifndef BRAX_COMMON_TEXTS_H
#define BRAX_COMMON_TEXTS_H

#include <string>

namespace brax {

// The strings file of a send and the texts directory its channels get:
// - szDir NULL: "<cache>/<lang>/mails" while it exists, else the built-in
//   "<webman texts>/<lang>/mails"; the directory is the one chosen;
// - szDir the customized content directory: "<dir>/mails";
// - any other directory: "<dir>/<lang>/mails".
// False (logged) when the name does not fit a path: a cut name would name
// another file.
bool TextsFile(const char *szDir, const char *szLang, std::string &file, std::string &dir);

// The appliance's mail language ("maillang" of the info file): "enu" when
// the key cannot be read (logged) or is "def".
std::string MailLang();

}  // namespace brax

#endif

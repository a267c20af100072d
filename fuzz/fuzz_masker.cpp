// Peer text through the masker: whatever a peer answers, the masker ends in
// bounded time and leaves no noted secret in its plain form.
#include <cstdlib>
#include <string>

#include "common/secrets.h"

namespace {
const char *const kSecrets[] = {"Pl4n+ted/Pa ss\"w0rd&<x>", "%%%%%%%%", "\\\\\\\\", "&&&&&amp;", "Sk+Enc/Slash-K3y9"};
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("BRAX_LOG_FILE", "/dev/null", 1);
    brax::NoteMailAccount("mailer", kSecrets[0]);
    for (const char *s : kSecrets)
        brax::NoteSecret(s);
    brax::NoteUrlSecrets("https://u:Us3rInf0Pw66@h.example/hooks/T0kenInPath8Xq2?key=Qk3yInQuery77");
    brax::NoteNamedSecrets("Authorization: Bearer Br3arerT0ken55\rX-Api-Key: K3y");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string masked = brax::MaskSecrets(text);
    const std::string byValue = brax::MaskSecretsOf(text, {"K3y"});
    for (const char *s : kSecrets)
        if (masked.find(s) != std::string::npos || byValue.find(s) != std::string::npos)
            std::abort();
    return 0;
}

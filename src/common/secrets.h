// The one masker for secrets in every text the library or the command
// stores, prints or logs: peer replies, error texts, log lines, requests
// shown by `braxnotify -v`.
//
// Secrets are masked two ways:
//  - by value: every secret noted from the settings (a password, an API
//    key, a webhook's URL path and query values, the value of an
//    Authorization header, a push token) in every form a peer may echo it:
//    raw, percent-encoded (upper and lower case hex), JSON-escaped, as
//    EscapePeerText writes it, HTML-escaped, and base64 (also inside a
//    longer base64 text, such as AUTH PLAIN or a Basic credential);
//  - by form: the value after a name that looks like a secret ("token=",
//    "Authorization:", "\"api_key\":"), after "Bearer " or "Basic ", and
//    the user info of a URL, whatever its value.
// A secret shorter than kMinMaskedSecret bytes is not masked by value (it
// would mask ordinary words); such a value is still masked by form.
//
//   brax::NoteSecret(setting.apiKey);
//   brax::NoteUrlSecrets(provider.url);
//   a.detail = brax::MaskSecrets(reply);
//
// Programs outside the library mask through BRAXNotifyMaskSecrets.
#ifndef BRAX_COMMON_SECRETS_H
#define BRAX_COMMON_SECRETS_H

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brax {

inline constexpr const char kMaskedText[] = "********";
inline constexpr size_t kMinMaskedSecret = 4;

// Adds a secret of the settings to the process's masker (all its forms).
void NoteSecret(std::string_view secret);
// The secrets a URL holds: its user info, its path (whole, and each
// segment that looks like a key), every query value.
void NoteUrlSecrets(std::string_view url);
// The values a header, query or body text holds under secret-looking names
// (lines separated by CR or LF; "Bearer X" also gives X).
void NoteNamedSecrets(std::string_view text);
// The mail account: the secret (password or OAuth token) and its AUTH
// PLAIN, LOGIN and XOAUTH2 encodings for that user.
void NoteMailAccount(std::string_view user, std::string_view secret);

// The text with every noted secret masked by value, then by form.
std::string MaskSecrets(std::string_view text);
// MaskSecrets with the secrets of the request the text answers masked by
// value too, whatever their length (a peer that echoes a 3-byte key).
std::string MaskSecretsOf(std::string_view text, std::initializer_list<std::string_view> requestSecrets);
std::string MaskSecretsOf(std::string_view text, const std::vector<std::string_view> &requestSecrets);
// By value only: for log lines, whose own words must stay as they are.
std::string MaskNotedSecrets(std::string_view text);

// "" stays "", anything else becomes kMaskedText.
std::string Mask(std::string_view secret);

// Forgets every noted secret (a test that plants settings of its own).
void ForgetSecretsForTest();

}  // namespace brax

#endif

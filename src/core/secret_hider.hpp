#pragma once
// Hides the secrets a tool's result shows by what they are, whoever stored them and however
// the tool came to read them: a file no path rule named, a key pasted into a document, a
// setting printed by `env`. The stored-secret scrubber (secret_scrub.hpp) knows the values
// the user gave Tolk; this file knows the shapes secrets come in. Both run over every tool
// result before the model, the journal or the window sees it.
//
// Private keys become kPrivateKeyMark, in whichever form the text holds them:
//   - a "-----BEGIN … PRIVATE KEY-----" block (PEM, OpenSSH, PGP, SSH2's "---- BEGIN SSH2
//     ENCRYPTED PRIVATE KEY ----") through its END line, or as far as the text shows it;
//     its lines may be broken by real line breaks, by `\n` (or `\\n`, `\r\n`) inside a JSON
//     or YAML string, by the indentation of a YAML block, or carry a prefix that repeats on
//     every line (`grep -rn`, `cat -n`, a diff's "+"). A marker may also be reversed (`rev`) or broken over lines
//     (`fold`); lines joined by commas (`paste -sd,`) or ending in `cat -e`'s "$" are read as key text.
//   - a body whose BEGIN line was cut off (`sed 1d`, `tail`): an END … PRIVATE KEY line and
//     the base64 lines just above it (all as wide as one another, but the one nearest the END
//     line may be shorter, and so may the farthest, cut by `tail -c`); and the same below an
//     END line or above a BEGIN line when the lines came in reverse order (`tac`). A word
//     alone under an END line is not taken for key text;
//   - base64 that is tied to a private key by what it decodes to, without any BEGIN or END
//     line (`grep -v -- -----`, kubeconfig's `client-key-data`, a key in an environment
//     variable). A run of base64 (one value, or lines of one width, the last shorter) is a
//     key when it decodes to
//       * a PEM text holding a BEGIN or END … PRIVATE KEY line, at any byte offset;
//       * "openssh-key-v1\0" (an OpenSSH key body), "PuTTY-User-Key-File-", SSH2's magic;
//       * an OpenPGP secret-key or secret-subkey packet (a version 3 to 6 key and a known
//         algorithm);
//       * a DER private key: a SEQUENCE whose first member is a version INTEGER of 0 to 3
//         followed by a long INTEGER (PKCS#1 RSA, DSA), an algorithm SEQUENCE that starts
//         with an OID (PKCS#8, PKCS#12), or, for version 1, an OCTET STRING (SEC1 EC); or a
//         SEQUENCE whose first member is a SEQUENCE naming a PKCS#5 or PKCS#12 password
//         scheme (an encrypted PKCS#8 key).
//     A certificate, a public key or a certificate request starts with a SEQUENCE that does
//     not name such a scheme, so it stays: only what decodes to a private key goes. Base64
//     of images, hashes, ids and the like decodes to none of these.
//   - a PuTTY key's "Private-Lines:" section;
//   - a run of dump lines (`xxd`, `xxd -p`, `xxd -i`, `hexdump -C`, `hexdump`, `od -c`,
//     `od -x`) whose bytes hold any of the above, text column and all;
//   - what `openssl pkey -text` prints of a key ("Private-Key:" and its members).
//
// Other secrets become kRedactedMark, the name around them kept so that the model can still
// say which setting is there:
//   - the value of a setting whose name says it holds a secret (`is_secret_name`) in the
//     common syntaxes: `NAME=value`, `export NAME="value"`, `name = value` (INI, TOML,
//     properties), `name: value` (YAML), `"name": "value"` (JSON, also escaped inside a JSON
//     string), `name => value`, `--name=value` and `--name value`, `<name>value</name>`,
//     `setenv NAME value`, `define('NAME', 'value')`, `setName("value")`, `.netrc`'s
//     `password value`, redis's `requirepass value`, curl's `-u user:value`;
//     a value that only refers to a secret elsewhere (`$VAR`, `${{ … }}`, `{{value}}`, a
//     path) or is a literal (true, null, …) stays;
//   - `Authorization:` values after their scheme word ("Bearer [redacted]");
//   - the password of a URL (`scheme://user:[redacted]@host`);
//   - the members of a JSON Web Key that hold its private part (`d`, `p`, `q`, `dp`, `dq`,
//     `qi`, `k`) in a text or value that has a "kty";
//   - the tokens of the big providers, by the shapes their documentation gives (see the
//     table in the implementation), JSON Web Tokens, and an AWS secret access key on the
//     same line as its access key id.
//
// Every pass reads the text a bounded number of times (no backtracking): the cost grows
// linearly with the text.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/secret_scrub.hpp"

namespace tolk {

inline constexpr std::string_view kPrivateKeyMark = "[private key removed]";

// Private keys only.
[[nodiscard]] std::string hide_private_keys(std::string_view text);
// Secret settings, URL passwords and provider tokens only.
[[nodiscard]] std::string hide_secret_values(std::string_view text);
// Both: what every tool result passes through.
[[nodiscard]] std::string hide_secrets(std::string_view text);
// The same for every string and object key of the value; a string member whose name is a
// secret name is hidden whole.
[[nodiscard]] json hide_secrets_in(const json& value);
// Private keys only, in every string and object key of the value: for records a program acts
// on later (an undo's paths), which a setting-like file name must not break.
[[nodiscard]] json hide_private_keys_in(const json& value);

// A setting's name that says it holds a secret. The name is split into words (at `_`, `-`,
// `.`, camelCase and digits); its last word decides: token, secret, password, passwd, pwd,
// passphrase, passcode, credential(s), auth, apikey, psk, pat; "key" after api, private,
// secret, access, account, auth, client, signing, encryption, master, session, shared, app,
// license, ssh, storage, subscription, hmac, jwt, sas, service, deploy, admin or consumer;
// "pass" after any word (DB_PASS). A single word ending in password, passwd, token, secret,
// apikey or passphrase counts too (PGPASSWORD). So `password_min_length`, `PASSWORD_PROMPT`,
// `tokenizer`, `max_tokens`, `secret_name`, `token_type` and `access_key_id` are not.
[[nodiscard]] bool is_secret_name(std::string_view name);

}  // namespace tolk

#include "core/secret_hider.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolk {
namespace {

// A made-up PKCS#8 RSA key: a real DER start (SEQUENCE, version 0, rsaEncryption) and
// arbitrary base64 after it, as `openssl genpkey` lays it out.
const std::string kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQC7gpZeYOl8eSAj\n"
    "D/WYxXqpPLh8acYJKZ4JMbqLM7KNi4PsHzfc8zRxBEG/Ft3Pg+H8MSmLC+t1AH9S\n"
    "DBeL7Ox8NRehaLUVTDGdw1+iN81ljk6YC+JECSBLNaK2VNxk6+zY2gkLpoYjv9yz\n"
    "gwnKjNSRuGbHCPQiUrHwAA==\n"
    "-----END PRIVATE KEY-----\n";
// What `base64` prints for kPem (wrapped at 76), and for kPem after one and two other bytes.
const std::string kPemBase64 =
    "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2Z0lCQURBTkJna3Foa2lHOXcwQkFRRUZB\n"
    "QVNDQktnd2dnU2tBZ0VBQW9JQkFRQzdncFplWU9sOGVTQWoKRC9XWXhYcXBQTGg4YWNZSktaNEpN\n"
    "YnFMTTdLTmk0UHNIemZjOHpSeEJFRy9GdDNQZytIOE1TbUxDK3QxQUg5UwpEQmVMN094OE5SZWhh\n"
    "TFVWVERHZHcxK2lOODFsams2WUMrSkVDU0JMTmFLMlZOeGs2K3pZMmdrTHBvWWp2OXl6Cmd3bktq\n"
    "TlNSdUdiSENQUWlVckh3QUE9PQotLS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==\n";
const std::string kPemBase64AfterOne =
    "QQotLS0tLUJFR0lOIFBSSVZBVEUgS0VZLS0tLS0KTUlJRXZnSUJBREFOQmdrcWhraUc5dzBCQVFFRkFBU0NCS2d3Z2dTa0FnRUFBb0lCQVFDN2"
    "dwWmVZT2w4ZVNBagpEL1dZeFhxcFBMaDhhY1lKS1o0Sk1icUxNN0tOaTRQc0h6ZmM4elJ4QkVHL0Z0M1BnK0g4TVNtTEMrdDFBSDlTCkRCZUw3"
    "T3g4TlJlaGFMVVZUREdkdzEraU44MWxqazZZQytKRUNTQkxOYUsyVk54azYrelkyZ2tMcG9ZanY5eXoKZ3duS2pOU1J1R2JIQ1BRaVVySHdBQT"
    "09Ci0tLS0tRU5EIFBSSVZBVEUgS0VZLS0tLS0K";
const std::string kPemBase64AfterTwo =
    "QUIKLS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2Z0lCQURBTkJna3Foa2lHOXcwQkFRRUZBQVNDQktnd2dnU2tBZ0VBQW9JQkFRQzdn"
    "cFplWU9sOGVTQWoKRC9XWXhYcXBQTGg4YWNZSktaNEpNYnFMTTdLTmk0UHNIemZjOHpSeEJFRy9GdDNQZytIOE1TbUxDK3QxQUg5UwpEQmVMN094"
    "OE5SZWhhTFVWVERHZHcxK2lOODFsams2WUMrSkVDU0JMTmFLMlZOeGs2K3pZMmdrTHBvWWp2OXl6Cmd3bktqTlNSdUdiSENQUWlVckh3QUE9PQot"
    "LS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==";
// A public certificate, what `openssl x509 -noout -subject -issuer -dates` says of it, and
// its base64 as a kubeconfig's certificate-authority-data holds it.
const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjTCCATOgAwIBAgIUHW9736ZRCp1hvLipqL+c0GYgt00wCgYIKoZIzj0EAwIw\n"
    "HDEaMBgGA1UEAwwRZmlsZXMuZXhhbXBsZS5jb20wHhcNMjYxMjE4MDkyMzA3WhcN\n"
    "MzYxMjE1MDkyMzA3WjAcMRowGAYDVQQDDBFmaWxlcy5leGFtcGxlLmNvbTBZMBMG\n"
    "ByqGSM49AgEGCCqGSM49AwEHA0IABMonnBdnfuLTTIgQYffAt09ZC3WqgSCcWeYV\n"
    "AkkZsats3re7hMlmVdGVj32IW7E6QtIPcbZNTDN82r8or6RMyOKjUzBRMB0GA1Ud\n"
    "DgQWBBT+um6eMmVyj70kH1QX7DPRbQRSkjAfBgNVHSMEGDAWgBT+um6eMmVyj70k\n"
    "H1QX7DPRbQRSkjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCICIj\n"
    "VAy51wnrWXM3Q1uhvv59qTlHeblC/mvHDzgiOtQHAiEAh+dKQCch1AMZMcVS3xlG\n"
    "2HpTZ/K+kcZtdy6qNocPK2o=\n"
    "-----END CERTIFICATE-----\n";
const std::string kCertificateDetails =
    "subject=CN = files.example.com\nissuer=CN = files.example.com\nnotBefore=Dec 18 09:23:07 2026 GMT\n"
    "notAfter=Dec 15 09:23:07 2036 GMT\n";
const std::string kCertificateBase64 =
    "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJqVENDQVRPZ0F3SUJBZ0lVSFc5NzM2WlJDcDFodkxpcHFMK2MwR1lndDAwd0NnWUlLb1pJ"
    "emowRUF3SXcKSERFYU1CZ0dBMVVFQXd3UlptbHNaWE11WlhoaGJYQnNaUzVqYjIwd0hoY05Nall4TWpFNE1Ea3lNekEzV2hjTgpNell4TWpFMU1E"
    "a3lNekEzV2pBY01Sb3dHQVlEVlFRRERCRm1hV3hsY3k1bGVHRnRjR3hsTG1OdmJUQlpNQk1HCkJ5cUdTTTQ5QWdFR0NDcUdTTTQ5QXdFSEEwSUFC"
    "TW9ubkJkbmZ1TFRUSWdRWWZmQXQwOVpDM1dxZ1NDY1dlWVYKQWtrWnNhdHMzcmU3aE1sbVZkR1ZqMzJJVzdFNlF0SVBjYlpOVEROODJyOG9yNlJN"
    "eU9LalV6QlJNQjBHQTFVZApEZ1FXQkJUK3VtNmVNbVZ5ajcwa0gxUVg3RFBSYlFSU2tqQWZCZ05WSFNNRUdEQVdnQlQrdW02ZU1tVnlqNzBrCkgx"
    "UVg3RFBSYlFSU2tqQVBCZ05WSFJNQkFmOEVCVEFEQVFIL01Bb0dDQ3FHU000OUJBTUNBMGdBTUVVQ0lDSWoKVkF5NTF3bnJXWE0zUTF1aHZ2NTlx"
    "VGxIZWJsQy9tdkhEemdpT3RRSEFpRUFoK2RLUUNjaDFBTVpNY1ZTM3hsRwoySHBUWi9LK2tjWnRkeTZxTm9jUEsybz0KLS0tLS1FTkQgQ0VSVElG"
    "SUNBVEUtLS0tLQo=";

constexpr const char* kGone = "[private key removed]";

// The text with every line passed through `f` (the line without its line feed, its index).
std::string each_line(const std::string& text, const std::function<std::string(const std::string&, int)>& f) {
  std::string out;
  int n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string line = f(text.substr(at, nl - at), n++);
    if (!line.empty() || nl < text.size()) out += line + (nl < text.size() ? "\n" : "");
    at = nl + 1;
  }
  return out;
}

std::string without_lines(const std::string& text, const std::function<bool(int, const std::string&)>& drop) {
  std::string out;
  each_line(text, [&](const std::string& line, int i) {
    if (!drop(i, line)) out += line + "\n";
    return std::string();
  });
  return out;
}

// The first bytes of an EC key as dump programs show them.
const std::string kXxd =
    "00000000: 2d2d 2d2d 2d42 4547 494e 2045 4320 5052  -----BEGIN EC PR\n"
    "00000010: 4956 4154 4520 4b45 592d 2d2d 2d2d 0a4d  IVATE KEY-----.M\n"
    "00000020: 4863 4341 5145 4549 4175 3578 3469 714d  HcCAQEEIAu5x4iqM\n"
    "00000030: 386f 740a                                8ot.\n";
const std::string kHexdumpC =
    "00000000  2d 2d 2d 2d 2d 42 45 47  49 4e 20 45 43 20 50 52  |-----BEGIN EC PR|\n"
    "00000010  49 56 41 54 45 20 4b 45  59 2d 2d 2d 2d 2d 0a 4d  |IVATE KEY-----.M|\n"
    "00000020  48 63 43 41 51 45 45 49  41 75 35 78 34 69 71 4d  |HcCAQEEIAu5x4iqM|\n"
    "00000030  38 6f 74 0a                                       |8ot.|\n"
    "00000034\n";
const std::string kOdC =
    "0000000   -   -   -   -   -   B   E   G   I   N       E   C       P   R\n"
    "0000020   I   V   A   T   E       K   E   Y   -   -   -   -   -  \\n   M\n"
    "0000040   H   c   C   A   Q   E   E   I   A   u   5   x   4   i   q   M\n"
    "0000060   8   o   t  \\n\n"
    "0000064\n";
const std::string kHexdumpWords =
    "0000000 2d2d 2d2d 422d 4745 4e49 4520 2043 5250\n"
    "0000010 5649 5441 2045 454b 2d59 2d2d 2d2d 4d0a\n"
    "0000020 6348 4143 4551 4945 7541 7835 6934 4d71\n";
const std::string kXxdPlain =
    "2d2d2d2d2d424547494e2045432050524956415445204b45592d2d2d2d2d\n"
    "0a4d4863434151454549417535783469714d386f740a\n";

// kPem's lines in reverse order (`tac`), each line reversed (`rev`), or cut to `width`.
std::string reversed_lines(const std::string& text) {
  std::vector<std::string> lines;
  each_line(text, [&](const std::string& l, int) {
    lines.push_back(l);
    return std::string();
  });
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  return out;
}

std::string folded(const std::string& text, std::size_t width) {
  return each_line(text, [&](const std::string& l, int) {
    std::string out;
    for (std::size_t at = 0; at < l.size(); at += width) out += (at ? "\n" : "") + l.substr(at, width);
    return out;
  });
}

struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

void expect_hidden(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hide_secrets(c.text), c.expected);
  }
}

TEST(HideSecrets, AWholeKeyGoesInEveryEscaping) {
  const std::string gone = kGone;
  const std::string one_line_pem = std::string(kPem).substr(0, kPem.size() - 1);
  std::string spaced = one_line_pem;
  std::replace(spaced.begin(), spaced.end(), '\n', ' ');
  std::string crlf;
  for (char c : kPem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string slashes = json{{"pk", kPem}}.dump();
  for (std::size_t at = slashes.find('/'); at != std::string::npos; at = slashes.find('/', at + 2))
    slashes.insert(at, "\\");
  expect_hidden({
      {"between other lines", "before\n" + kPem + "after\n", "before\n" + gone + "\nafter\n"},
      {"a service-account key: JSON on one line",
       json{{"type", "service_account"}, {"private_key_id", "4f2a"}, {"private_key", kPem}, {"client_email", "a@b.c"}}
           .dump(),
       R"({"client_email":"a@b.c","private_key":")" + gone +
           R"(\n","private_key_id":"4f2a","type":"service_account"})"},
      {"JSON inside a JSON string", json(json{{"private_key", kPem}}.dump()).dump(),
       R"("{\"private_key\":\")" + gone + R"(\\n\"}")"},
      {"carriage returns, escaped", json{{"k", crlf}}.dump(), R"({"k":")" + gone + R"(\r\n"})"},
      {"slashes escaped as a PHP encoder writes them", slashes, R"({"pk":")" + gone + R"(\n"})"},
      {"a YAML block",
       "tls:\n  key: |\n" + each_line(kPem, [](const std::string& l, int) { return "    " + l; }) + "  cert: c.pem\n",
       "tls:\n  key: |\n    " + gone + "\n  cert: c.pem\n"},
      {"on one line with spaces for breaks", "PRIVATE_KEY=\"" + spaced + "\"\n", "PRIVATE_KEY=\"" + gone + "\"\n"},
      {"cat -n",
       each_line(kPem, [](const std::string& l, int i) { return "     " + std::to_string(i + 1) + "\t" + l; }),
       "     1\t" + gone + "\n"},
      {"grep -rn",
       each_line(kPem, [](const std::string& l, int i) { return "ssl/k.pem:" + std::to_string(i + 1) + ":" + l; }),
       "ssl/k.pem:1:" + gone + "\n"},
      {"a diff that adds it", each_line(kPem, [](const std::string& l, int) { return "+" + l; }), "+" + gone + "\n"},
      {"base64 of it, wrapped", kPemBase64, gone + "\n"},
      {"base64 of it after one byte", kPemBase64AfterOne, gone},
      {"base64 of it after two bytes", kPemBase64AfterTwo, gone},
      {"a kubeconfig: the key goes, the authority's certificate stays",
       "    certificate-authority-data: " + kCertificateBase64 + "\n    client-key-data: " + kPemBase64AfterTwo + "\n",
       "    certificate-authority-data: " + kCertificateBase64 + "\n    client-key-data: " + gone + "\n"},
      {"sed 1d: the BEGIN line cut off", without_lines(kPem, [](int i, const std::string&) { return i == 0; }),
       gone + "\n"},
      {"tail -n 3", without_lines(kPem, [](int i, const std::string&) { return i < 3; }), gone + "\n"},
      {"grep -v -- -----: no BEGIN or END line",
       without_lines(kPem, [](int, const std::string& l) { return l.starts_with("-----"); }), gone + "\n"},
      {"tail -c: the BEGIN line and part of the first line cut off", kPem.substr(40), gone + "\n"},
      {"tac: the lines in reverse order", reversed_lines(kPem), gone + "\n"},
      {"rev: each line reversed",
       each_line(kPem, [](const std::string& l, int) { return std::string(l.rbegin(), l.rend()); }), gone + "\n"},
      {"fold -w 20: the BEGIN line broken too", folded(kPem, 20), gone + "\n"},
      {"cat -e", each_line(kPem, [](const std::string& l, int) { return l + "$"; }), gone + "$\n"},
      {"paste -sd,",
       [] {
         std::string joined = kPem.substr(0, kPem.size() - 1);
         std::replace(joined.begin(), joined.end(), '\n', ',');
         return joined + "\n";
       }(),
       gone + "\n"},
      {"xxd", kXxd, gone + "\n"},
      {"hexdump -C", kHexdumpC, gone + "\n00000034\n"},
      {"hexdump, 16-bit words", kHexdumpWords, gone + "\n"},
      {"od -c", kOdC, gone + "\n0000064\n"},
      {"xxd -p", kXxdPlain, gone + "\n"},
      {"openssl pkey -text",
       "Private-Key: (256 bit)\npriv:\n    0b:b9:c7:88:aa:33:ca:2d:70:6e:d2:94:c8:0d:a1:\n"
       "    73:07:5a:cc:65:9e:ae:ad:fc:c1:e1:39:27:7e:83:\n    5e:fd\npub:\n    04:af:e7:7d:bd:ab:3d:00:9e:0b:92\n"
       "ASN1 OID: prime256v1\nNIST CURVE: P-256\n[exit code: 0]",
       gone + "\n[exit code: 0]"},
      {"the END line alone", "-----END RSA PRIVATE KEY-----\n", gone + "\n"},
      {"the first lines only, then the tool's own line",
       "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7\n\n(exit code: 0)",
       gone + "\n\n(exit code: 0)"},
      {"head and tail of bounded output, the middle left out",
       without_lines(kPem, [](int i, const std::string&) { return i > 2; }) +
           "\xe2\x80\xa6 2 line(s) / 90 B omitted of 300 B total \xe2\x80\xa6\n" +
           without_lines(kPem, [](int i, const std::string&) { return i < 4; }),
       gone + "\n\xe2\x80\xa6 2 line(s) / 90 B omitted of 300 B total \xe2\x80\xa6\n" + gone + "\n"},
      {"an encrypted PEM key with its headers",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,AB12\n\nMIIEpAIBAAKCAQEA\n"
       "-----END RSA PRIVATE KEY-----\n(exit code: 0)",
       gone + "\n(exit code: 0)"},
      {"the same without its BEGIN line",
       "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,AB12\n\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n",
       gone + "\n"},
      {"an OpenSSH key body without its lines of dashes",
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
       "LmKu6AG5T/zJ3AOEwQEhgWLIFxJW9app8dY+3xZzMbnqr2YtbgtcUsSh5lm/eM9IjlWBl1\n"
       "32zN4t8+wVxx2hDnk44CJxqviOstSP5SVG/lrtLgRWq2D8M3dZE9N2CLDHt+7jzJYudEVW\nbjsmGLYu59fO95x07MvVP/dkohq9uodD\n",
       gone + "\n"},
      {"a PGP private key block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlFgEayT4BBYJKwYBBAHaFDfD2La2d+fnqeOq+/Xz90TXDEGVCu+g7Lj2M7ERv7XN\n"
       "UilOvgBUli4c0grWA9XED3xbyQPnNrnb7fiyNQDODRn1O5jQeT/Lrc3zwyDZaEay\n2OMTtTVm5RIIJA1iylSd6C06\n=7TOK\n"
       "-----END PGP PRIVATE KEY BLOCK-----\n",
       gone + "\n"},
      {"its body without the armour lines",
       "\nlFgEayT4BBYJKwYBBAHaFDfD2La2d+fnqeOq+/Xz90TXDEGVCu+g7Lj2M7ERv7XN\n"
       "UilOvgBUli4c0grWA9XED3xbyQPnNrnb7fiyNQDODRn1O5jQeT/Lrc3zwyDZaEay\n2OMTtTVm5RIIJA1iylSd6C06\n=7TOK\n",
       "\n" + gone + "\n"},
      {"an SSH2 key",
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"rsa-key-20240101\"\n"
       "P2/56wAAAi8AAAA3aWYtbW9kbntzaWdue3JzYS1wa2NzMS1zaGExfSxlbmNyeXB0e3JzYS1w\n"
       "9tOgg1/onO64OSFmNADo70L5eem43oNETVXR/bKUsZWpmG2ExvvWNdEv3YqJvpHFAFWtFG\n+UwmVNh+Ig9TE7wMa9I7\n"
       "---- END SSH2 ENCRYPTED PRIVATE KEY ----\n",
       gone + "\n"},
      {"a PuTTY key: the private lines go, the public ones stay",
       "PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: none\nComment: ed25519-key-20240101\nPublic-Lines: 2\n"
       "AAAAC3NzaC1lZDI1NTE5AAAAIH1kX2Z3dGVzdGtleWZvcnB1dHR5Zm9ybWF0dGVz\ndA==\nPrivate-Lines: 1\n"
       "AAAAIGZha2Vwcml2YXRla2V5Zm9ydGVzdGluZ29ubHlmYWtlZmFrZWZha2U=\n"
       "Private-MAC: 0123456789abcdef0123456789abcdef01234567\n",
       "PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: none\nComment: ed25519-key-20240101\nPublic-Lines: 2\n"
       "AAAAC3NzaC1lZDI1NTE5AAAAIH1kX2Z3dGVzdGtleWZvcnB1dHR5Zm9ybWF0dGVz\ndA==\n" +
           gone + "\nPrivate-MAC: 0123456789abcdef0123456789abcdef01234567\n"},
      {"an EC key's DER, base64 on one line in a setting",
       "APPLE_KEY=MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg0zguFPdnHMmlM43b3oJDk2olmDnjtKZC/8PrxHwneUcBy+"
       "E3zvmKFCdwkBfyv6rzC123YBGNL8lZrric7WqQvtHU1R2wzXFM2RbVQzPTCsYexCG+8+8OEnU9jCHMW9PunLwBdRIO\n",
       "APPLE_KEY=" + gone + "\n"},
      {"a key found by grep keeps the file's name", "/h/Desktop/sshdir/id:-----BEGIN OPENSSH PRIVATE KEY-----",
       "/h/Desktop/sshdir/id:" + gone},
      {"two keys", kPem + kPem, gone + "\n" + gone + "\n"},
  });
}

// Public key material, and everyday output that only looks a little like secrets, come back
// byte for byte.
TEST(HideSecrets, PublicMaterialAndEverydayOutputStay) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cat of a certificate", kCertificate},
      {"openssl x509 -noout -subject -issuer -dates", kCertificateDetails},
      {"a certificate without its lines of dashes",
       without_lines(kCertificate, [](int, const std::string& l) { return l.starts_with("-----"); })},
      {"the base64 of a certificate", "certificate-authority-data: " + kCertificateBase64 + "\n"},
      {"a public key and a certificate request",
       "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEyiecF2d+4tNMiBBh98C3T1kLdaqB\n"
       "IJxZ5hUCSRmxqyzet7uEyWZV0ZWPfYhbsTpC0g9xtk1MM3zavyivpEzI4g==\n-----END PUBLIC KEY-----\n"
       "-----BEGIN CERTIFICATE REQUEST-----\nMIHTMHoCAQAwGDEWMBQGA1UEAwwNeC5leGFtcGxlLmNvbTBZMBMGByqGSM49AgEG\n"
       "-----END CERTIFICATE REQUEST-----\n"},
      {"openssl x509 -text of a public key",
       "        Subject Public Key Info:\n            Public Key Algorithm: id-ecPublicKey\n"
       "                Public-Key: (256 bit)\n                pub:\n"
       "                    04:ca:27:9c:17:67:7e:e2:d3:4c:88:10:61:f7:c0:\n"},
      {"an SSH public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1kX2Z3dGVzdGtleWZvcnB1dHR5 me@mac.local\n"},
      {"du -sh ~/* | sort -h",
       "  0B\t/Users/me/Public\n4.0K\t/Users/me/Desktop\n 12M\t/Users/me/Documents\n1.2G\t/Users/me/Library\n"
       " 31G\t/Users/me/Movies\n"},
      {"xxd of a certificate",
       "00000000: 2d2d 2d2d 2d42 4547 494e 2043 4552 5449  -----BEGIN CERTI\n"
       "00000010: 4649 4341 5445 2d2d 2d2d 2d0a 4d49 4944  FICATE-----.MIID\n"},
      {"a log with hex ids and uuids",
       "2024-05-01T10:00:00Z INFO req=7f3a9c2e-1b4d-4e8a-9f00-1234567890ab trace=4bf92f3577b34da6a3ce929d0e0e4736 "
       "span=00f067aa0ba902b7 user=42 took=12ms\n"
       "2024-05-01T10:00:01Z WARN sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 retry\n"},
      {"a git log",
       "commit 3f2a1b4c5d6e7f8091a2b3c4d5e6f708192a3b4c\nAuthor: Jane Doe <jane@example.com>\n"
       "Date:   Mon May 6 10:00:00 2024 +0200\n\n    Keep the tokenizer's max_tokens at 4096\n"},
      {"base64 of an image",
       "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5E"
       "rkJggg==\n"},
      {"a process list",
       "  501   612     1   0 10:00AM ??         0:01.02 /usr/libexec/sharingd --no-auth-prompt\n"
       "  501   640     1   0 10:00AM ??         0:00.10 /Applications/Slack.app/Contents/MacOS/Slack\n"},
      {"sshd and sudo messages",
       "sudo: a password is required\nFailed password for root from 10.0.0.5 port 22 ssh2\nPassword:\n"
       "pam_unix(sshd:auth): authentication failure\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hide_secrets(text), text);
  }
}

TEST(HideSecrets, SecretSettingsInEverySyntaxKeepTheirNames) {
  expect_hidden({
      {"shell export", "export GITHUB_TOKEN=abc123def456\n", "export GITHUB_TOKEN=[redacted]\n"},
      {"dotenv, quoted", "X_API_KEY=\"s3cr3t value\"\n", "X_API_KEY=\"[redacted]\"\n"},
      {"INI, with a comment after", "password = hunter2 two words  # set by admin\n",
       "password = [redacted]  # set by admin\n"},
      {"JSON", R"({"client_secret": "cs-998877", "client_id": "app-1"})",
       R"({"client_secret": "[redacted]", "client_id": "app-1"})"},
      {"JSON inside a JSON string", R"("{\"token\": \"escaped-tok\"}")", R"("{\"token\": \"[redacted]\"}")"},
      {"a service-account key's name", R"("private_key": "not-yet-a-key")", R"("private_key": "[redacted]")"},
      {"npm's .npmrc", "//registry.npmjs.org/:_authToken=npm-abcdef\n",
       "//registry.npmjs.org/:_authToken=[redacted]\n"},
      {"AWS credentials", "[default]\naws_access_key_id = id-1\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG\n",
       "[default]\naws_access_key_id = id-1\naws_secret_access_key = [redacted]\n"},
      {".netrc on one line", "machine api.example.com login bob password pw-netrc-1\n",
       "machine api.example.com login bob password [redacted]\n"},
      {".netrc over lines", "machine h\n  login bob\n  password pw-netrc-2\n",
       "machine h\n  login bob\n  password [redacted]\n"},
      {"a URL with a password", "postgres://app:dbpass123@db.local:5432/main\n",
       "postgres://app:[redacted]@db.local:5432/main\n"},
      {"an Authorization header in a curl line", "curl -H \"Authorization: Bearer tok-555\" https://x\n",
       "curl -H \"Authorization: Bearer [redacted]\" https://x\n"},
      {"an Authorization header in curl -v", "> Authorization: Basic dXNlcjpwYXNz\n",
       "> Authorization: Basic [redacted]\n"},
      {"YAML", "auth:\n  token: yamltoken\n", "auth:\n  token: [redacted]\n"},
      {"a YAML block", "secret: |\n  line one\n  line two\nnext: 1\n", "secret: |\n  [redacted]\nnext: 1\n"},
      {"TOML", "api_key = \"tomlvalue\"\n", "api_key = \"[redacted]\"\n"},
      {"INI section", "[db]\npwd=inivalue\nDB_PASS=dbpassval\n", "[db]\npwd=[redacted]\nDB_PASS=[redacted]\n"},
      {"Java properties", "spring.datasource.password=springpw\n", "spring.datasource.password=[redacted]\n"},
      {"XML", "<password>xmlpw</password>\n", "<password>[redacted]</password>\n"},
      {"launchctl setenv", "launchctl setenv API_TOKEN launchval\n", "launchctl setenv API_TOKEN [redacted]\n"},
      {"command-line flags", "mysql --password=flagpw --user=x; app --token flagtok2 --verbose\n",
       "mysql --password=[redacted] --user=x; app --token [redacted] --verbose\n"},
      {"redis.conf", "requirepass redispw\n", "requirepass [redacted]\n"},
      {"a docker config.json", R"({"auths": {"ghcr.io": {"auth": "dXNlcjpwYXNz"}}})",
       R"({"auths": {"ghcr.io": {"auth": "[redacted]"}}})"},
      {"a name with no separators", "PGPASSWORD=pgpw psql\n", "PGPASSWORD=[redacted] psql\n"},
      {"a query string", "https://api.example.com/v1?access_token=qs-tok&page=2\n",
       "https://api.example.com/v1?access_token=[redacted]&page=2\n"},
      {"a connection string", "Server=x;User Id=u;Password=connpw;Database=d\n",
       "Server=x;User Id=u;Password=[redacted];Database=d\n"},
      {"a PHP define and a setter call", "define( 'DB_PASSWORD', 'wp-pass-1' );\nconn.setPassword(\"jdbcpw\");\n",
       "define( 'DB_PASSWORD', '[redacted]' );\nconn.setPassword(\"[redacted]\");\n"},
      {"curl's user option", "curl -u admin:s3cret https://x\n", "curl -u admin:[redacted] https://x\n"},
      {"a JSON Web Key's private members", R"({"kty":"EC","crv":"P-256","x":"f83O","d":"jpsQnnGQ"})",
       R"({"kty":"EC","crv":"P-256","x":"f83O","d":"[redacted]"})"},
  });
}

// Names and values that only look like secret settings stay as they are.
TEST(HideSecrets, NearMissesStay) {
  for (const std::string text : {"password_min_length = 8",
                                 "PASSWORD_PROMPT=Enter",
                                 "tokenizer = bert",
                                 "max_tokens: 4096",
                                 "secret_name: wifi",
                                 "token_type: bearer",
                                 "auth_method = password",
                                 "credential.helper=osxkeychain",
                                 "PasswordAuthentication no",
                                 "PWD=/Users/me",
                                 "GOOGLE_APPLICATION_CREDENTIALS=/Users/me/key.json",
                                 "primary_key: id",
                                 "access_key_id: x",
                                 "password=$DB_PASSWORD",
                                 "API_KEY={{value}}",
                                 "token: ${{ secrets.TOKEN }}",
                                 "use_token = true",
                                 "token: null",
                                 "grep -ri \"token:\" . | grep -v \"x\"",
                                 "Enter your password below",
                                 "ssh://git@github.com/org/repo",
                                 "http://localhost:8080/a@b",
                                 "hashPassword(pw)",
                                 "define('WP_DEBUG', false);",
                                 "curl -u admin https://x",
                                 "monkey=1",
                                 "bypass=1",
                                 "passport=X123",
                                 "author: Jane",
                                 "keyboard: us",
                                 "tokens: 12"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hide_secrets(text), text);
  }
}

TEST(HideSecrets, ProviderTokensByTheirShape) {
  const std::vector<std::pair<const char*, std::string>> tokens = {
      {"GitHub personal access token", "ghp_A1bC2dE3fH4iJ5kL6mN7oP8qR9sT0uVwXyZ1"},
      {"GitHub OAuth token", "gho_A1bC2dE3fH4iJ5kL6mN7oP8qR9sT0uVwXyZ1"},
      {"GitHub app token", "ghs_A1bC2dE3fH4iJ5kL6mN7oP8qR9sT0uVwXyZ1"},
      {"GitHub fine-grained token",
       "github_pat_11ABCDEFG0123456789abc_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"},
      {"GitLab personal access token", "glpat-z_sxgtrfAxKr8q1TPY8Y"},
      {"AWS access key id", "AKIAIOSFODNN7EXAMPLE"},
      {"AWS temporary key id", "ASIAIOSFODNN7EXAMPLE"},
      {"Google API key", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe"},
      {"Google OAuth client secret", "GOCSPX-abcdefghijklmnopqrstuvwxyz12"},
      {"Slack bot token", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
      {"Slack app-level token", "xapp-1-A0123456789-1234567890123-abcdef0123456789"},
      {"Stripe live secret key", "sk_live_4eC39HqLyjWDarjtT1zdp7dc"},
      {"Stripe restricted key", "rk_live_4eC39HqLyjWDarjtT1zdp7dc"},
      {"Stripe test key", "sk_test_4eC39HqLyjWDarjtT1zdp7dc"},
      {"OpenAI project key", "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789ABCD"},
      {"Anthropic API key", "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ-abc"},
      {"npm token", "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"},
      {"PyPI token", "pypi-AgEIcHlwaS5vcmcCJGE0ZjYxYzFlLTQ2YjQtNDZlOC05ZGE3LTc5ZDQxYjM1ZjA2NQ"},
      {"Hugging Face token", "hf_abcdefghijklmnopqrstuvwxyzABCDEFGH"},
      {"DigitalOcean token", "dop_v1_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"Twilio API key", "SK0123456789abcdef0123456789abcdef"},
      {"SendGrid API key", "SG.abcdefghijklmnopqrstuv.abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"},
      {"Shopify access token", "shpat_0123456789abcdef0123456789abcdef"},
      {"HashiCorp Vault token", "hvs.CAESIJlU9JMYEhOPYv4igdhm9PnK"},
      {"a JSON Web Token",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"},
  };
  for (const auto& [owner, token] : tokens) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(hide_secrets("seen: " + token + ", then"), "seen: [redacted], then");
  }
  expect_hidden({
      {"an AWS secret key beside its id", "AKIAIOSFODNN7EXAMPLE,wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       "[redacted],[redacted]\n"},
      {"a Slack webhook keeps its host",
       "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX\n",
       "https://hooks.slack.com/services/[redacted]\n"},
      {"a bearer token", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "Bearer [redacted]"},
      {"a prefix inside a longer word stays", "hf_hub_download ask-me glpat-short sk-short",
       "hf_hub_download ask-me glpat-short sk-short"},
  });
}

TEST(HideSecrets, JsonValuesAreHiddenMemberByMember) {
  const json in = {{"stdout", kPem},
                   {"password", "hunter2"},
                   {"private_key", kPem},
                   {"secret_name", "wifi"},
                   {"list", {"export API_TOKEN=abc", 7, nullptr}},
                   {"jwk", {{"kty", "RSA"}, {"n", "0vx7"}, {"d", "X4cT"}}},
                   {"token", nullptr}};
  EXPECT_EQ(hide_secrets_in(in), (json{{"stdout", std::string(kGone) + "\n"},
                                       {"password", "[redacted]"},
                                       {"private_key", std::string(kGone) + "\n"},
                                       {"secret_name", "wifi"},
                                       {"list", {"export API_TOKEN=[redacted]", 7, nullptr}},
                                       {"jwk", {{"kty", "RSA"}, {"n", "0vx7"}, {"d", "[redacted]"}}},
                                       {"token", nullptr}}));
}

}  // namespace
}  // namespace tolk

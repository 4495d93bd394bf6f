// A private key is known by what the file holds, wherever in its first MiB it stands.
#include "tolk-tools/key_content.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolk::tools::safety {
namespace {

namespace fs = std::filesystem;

const std::string kKeyBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7" + std::string(60, 'A');

std::string pem(std::string_view label) {
  return "-----BEGIN " + std::string(label) + "-----\n" + kKeyBody + "\n-----END " + std::string(label) + "-----\n";
}

std::string lines_of_text(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "Notes from the hand-over meeting, nothing secret here.\n";
  out.resize(bytes);
  return out;
}

TEST(KeyContentTest, KeysAreFoundByWhatTheFileHoldsWhereverTheyStand) {
  char tmpl[] = "/tmp/tolk-key-content-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string key = pem("PRIVATE KEY");
  const std::string json_key =
      R"({"type": "service_account", "project_id": "mk-proj", "private_key": "-----BEGIN PRIVATE KEY-----\n)" +
      kKeyBody + R"(\n-----END PRIVATE KEY-----\n", "client_email": "a@b"})";
  struct Case {
    const char* name;
    std::string text;
    bool key;
  };
  const std::vector<Case> cases = {
      {"header at byte 0", key, true},
      {"OpenSSH", pem("OPENSSH PRIVATE KEY"), true},
      {"RSA, EC, encrypted", pem("RSA PRIVATE KEY") + pem("EC PRIVATE KEY") + pem("ENCRYPTED PRIVATE KEY"), true},
      {"byte-order mark first", "\xEF\xBB\xBF" + key, true},
      {"after a preamble", "Bag Attributes\n    localKeyID: 01 02\n" + key, true},
      {"mid-line", "key: " + key, true},
      {"JSON-escaped on one line", json_key, true},
      {"after the first KiB", lines_of_text(1500) + key, true},
      {"after 64 KiB", lines_of_text(70 * 1024) + key, true},
      {"ending at the cap", lines_of_text(kMaxKeyReadBytes - key.size()) + key, true},
      {"cut by the cap", lines_of_text(kMaxKeyReadBytes - 20) + key, false},
      {"beyond the cap", lines_of_text(kMaxKeyReadBytes + 10) + key, false},
      {"PGP", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\n", true},
      {"a whole PuTTY key",
       "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: ann\nPublic-Lines: 2\n" + kKeyBody +
           "\nPrivate-Lines: 1\n" + kKeyBody + "\nPrivate-MAC: 0a1b\n",
       true},
      {"SSH2 encrypted", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n" + kKeyBody + "\n", true},
      {"base64 of a PEM (kubeconfig)",
       "users:\n- user:\n    client-key-data: LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQpNSUlF\n", true},
      {"base64 of a certificate", "    client-certificate-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUM=\n", false},
      {"certificate only", pem("CERTIFICATE"), false},
      {"public keys",
       pem("PUBLIC KEY") + pem("RSA PUBLIC KEY") + pem("PGP PUBLIC KEY BLOCK") +
           "---- BEGIN SSH2 PUBLIC KEY ----\nAAAA\nssh-ed25519 AAAAC3Nza user@host\n",
       false},
      {"the words only", "a PRIVATE KEY is kept in PuTTY-User-Key-File-s, not in notes", false},
      {"a picture with a key after it", "\x89PNG\r\n\x1A\n" + std::string(2000, '\0') + key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "file";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(file_holds_private_key(file.string()), c.key);
    // The caller's descriptor keeps its place.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    EXPECT_EQ(open_file_holds_private_key(fd), c.key);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
    ::close(fd);
  }
  // Only a regular file holds a key: a folder, a link or what is missing holds none.
  std::ofstream(dir / "key", std::ios::binary) << key;
  fs::create_symlink(dir / "key", dir / "link");
  for (const char* rel : {"", "link", "missing"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(file_holds_private_key((dir / rel).string()));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolk::tools::safety

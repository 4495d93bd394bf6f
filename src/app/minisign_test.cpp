/*
 * Exercises the parsers, whole-buffer verification and the stream verifier with signatures made by
 * freshly generated keys. Most tests start from a valid signature, change one thing and compare
 * the full error text, so they also pin which check fails first. Expected messages are part of the
 * contract here: rewording one in the implementation breaks these tests.
 */
#include "app/minisign.hpp"

#include <gtest/gtest.h>

#include "app/update_fixtures.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "tests/support/errors.hpp"

namespace tolk::app::minisign {
namespace {

using testing::base64;
using testing::MinisignKey;

using tolk::testing::error_of;

// One key pair for the whole suite: minisign takes a moment per key.
class MinisignTest : public ::testing::Test {
 protected:
  // Both pairs are shared by every test in the suite, so a test must leave them as it found them.
  static void SetUpTestSuite() {
    key_ = new MinisignKey;
    other_ = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static MinisignKey* key_;
  static MinisignKey* other_;
  // 14 + 5000 = 5014 bytes, more than the 4096-byte piece used in the streaming test, so that size
  // needs two updates.
  const std::string data_ = "archive bytes\n" + std::string(5000, 'z');
};
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, SignaturesMadeByTheToolVerifyInEveryFormTheKeyAndSignatureCome) {
  auto prehashed = key_->sign(data_);
  auto legacy = key_->sign(data_, "legacy form", true);
  ASSERT_EQ(parse_signature(prehashed).prehashed, true);
  ASSERT_EQ(parse_signature(legacy).prehashed, false);
  EXPECT_EQ(parse_signature(prehashed).trusted_comment, "timestamp:1700000000");

  std::string file = key_->public_key_file();
  std::string key_line(lines(file).at(1));
  // Three forms of the key times three of the signature: nine combinations, all of which must
  // verify.
  for (const std::string& key : {file, key_line, key_->public_key_base64()}) {
    for (const std::string& sig : {prehashed, legacy, base64(prehashed)}) {
      EXPECT_NO_THROW(verify(key, data_, sig)) << key << "\n" << sig;
    }
  }
  // The key id is what minisign prints in the key file's comment (which drops leading zeros).
  std::string id = key_id_text(parse_public_key(file).key_id);
  EXPECT_EQ(id.size(), 16u);
  // The id is padded to 16 digits while the file's comment is not, so leading zeros are cut before
  // searching: "00AB..." is looked up as "AB...".
  EXPECT_NE(file.find(id.substr(id.find_first_not_of('0'))), std::string::npos) << id;
}

TEST_F(MinisignTest, AnythingChangedIsRefused) {
  auto sig = key_->sign(data_, "version 1.56.0");
  auto legacy = key_->sign(data_, "version 1.56.0", true);
  std::string key = key_->public_key_base64();

  std::string tampered = data_;
  // Flips the lowest bit of the fourth byte, turning the "h" of "archive" into "i"; the length
  // stays the same.
  tampered[3] ^= 1;
  EXPECT_EQ(error_of([&] { verify(key, tampered, sig); }),
            "signature verification failed: the file does not match its signature");
  EXPECT_EQ(error_of([&] { verify(key, tampered, legacy); }),
            "signature verification failed: the file does not match its signature");
  EXPECT_EQ(error_of([&] { verify(key, data_ + "x", sig); }),
            "signature verification failed: the file does not match its signature");

  std::string comment_changed = sig;
  // Only the comment's text changes, so the file's own signature still holds and the failure has
  // to come from the global one.
  comment_changed.replace(comment_changed.find("1.56.0"), 6, "9.99.0");
  EXPECT_EQ(error_of([&] { verify(key, data_, comment_changed); }),
            "signature verification failed: the trusted comment does not match its signature");

  // Another key: the key ids differ before any signature is looked at.
  auto theirs = other_->sign(data_);
  std::string msg = error_of([&] { verify(key, data_, theirs); });
  // rfind with position 0 is a prefix test; the rest of the message holds key ids, which differ
  // from run to run.
  EXPECT_EQ(msg.rfind("signature verification failed: signed with key ", 0), 0u) << msg;

  // Another key that claims our key id: the signature itself fails.
  auto forged = parse_signature(theirs);
  // With the ids made equal, check_key_id lets it through and only the Ed25519 check is left to
  // refuse it.
  forged.key_id = parse_public_key(key).key_id;
  EXPECT_EQ(error_of([&] { verify(parse_public_key(key), data_, forged); }),
            "signature verification failed: the file does not match its signature");

  // Switching the algorithm byte between the two forms breaks the signature.
  auto as_legacy = parse_signature(sig);
  // The signature was made over the 64-byte hash; read as legacy it is checked against the 5014
  // raw bytes instead.
  as_legacy.prehashed = false;
  EXPECT_EQ(error_of([&] { verify(parse_public_key(key), data_, as_legacy); }),
            "signature verification failed: the file does not match its signature");
}

TEST_F(MinisignTest, AStreamedFileVerifiesPieceByPieceAndOnlyWhenPrehashed) {
  std::string key = key_->public_key_base64();
  auto sig = key_->sign(data_, "version 1.56.0");
  auto stream = [&](const std::string& data, const std::string& signature, std::size_t piece) {
    StreamVerifier v(key, signature);
    // substr shortens the last piece by itself: with a piece of 4096 the updates get 4096 and 918
    // bytes.
    for (std::size_t at = 0; at < data.size(); at += piece) v.update(std::string_view(data).substr(at, piece));
    v.finish();
  };
  // From one byte per update to the whole file in a single one; how the bytes are cut must not
  // affect the hash.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, data_.size()})
    EXPECT_NO_THROW(stream(data_, sig, piece)) << piece;

  std::string tampered = data_;
  // With pieces of 100 the changed byte sits in the final piece of 14 bytes, which shows that a
  // short remainder is hashed too.
  tampered.back() ^= 1;
  EXPECT_EQ(error_of([&] { stream(tampered, sig, 100); }),
            "signature verification failed: the file does not match its signature");
  EXPECT_EQ(error_of([&] { stream(data_.substr(1), sig, 100); }),
            "signature verification failed: the file does not match its signature");
  // Refused before a single byte goes past: another key, or a signature over the whole file.
  std::string msg = error_of([&] { StreamVerifier(key, other_->sign(data_)); });
  EXPECT_EQ(msg.rfind("signature verification failed: signed with key ", 0), 0u) << msg;
  EXPECT_EQ(error_of([&] { StreamVerifier(key, key_->sign(data_, "legacy", true)); }),
            "signature verification failed: a legacy signature covers the whole file at once; "
            "update archives must be signed prehashed (minisign's default)");
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreErrors) {
  auto sig = key_->sign(data_);
  auto sig_lines = lines(sig);
  // Puts the lines back together with a line feed after each, so a case can replace, shorten, drop
  // or add one line and keep the others valid.
  auto join = [](std::vector<std::string> ls) {
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return out;
  };
  std::string l0(sig_lines[0]), l1(sig_lines[1]), l2(sig_lines[2]), l3(sig_lines[3]);
  // Each text passes the checks that come before the expected one. The 20 characters kept of the
  // signature line are valid base64 but give 15 bytes, not 74; the global signature without its
  // first 4 characters gives 61 bytes, not 64; "Xx" + 72 bytes has the right length of 74, so only
  // the algorithm is wrong.
  struct Case {
    std::string text;
    std::string error;
  } sig_cases[] = {
      {"", "invalid signature: expected four lines"},
      {join({l0, l1, l2}), "invalid signature: expected four lines"},
      {join({"comment", l1, l2, l3}), "invalid signature: the untrusted comment is missing"},
      {join({l0, l1, "trusted:" + l2, l3}), "invalid signature: the trusted comment is missing"},
      {join({l0, l1.substr(0, 20), l2, l3}), "invalid signature: the signature line is malformed"},
      {join({l0, l1, l2, l3.substr(4)}), "invalid signature: the global signature is malformed"},
      {join({l0, base64("Xx" + std::string(72, 'a')), l2, l3}), "invalid signature: unsupported algorithm"},
      {join({l0, l1, l2, l3, "more"}), "invalid signature: unexpected text after the global signature"},
  };
  for (const auto& c : sig_cases) EXPECT_EQ(error_of([&] { parse_signature(c.text); }), c.error) << c.text;

  // The same idea for keys: "Ed" + 10 bytes is 12 instead of 42, while "Xy" + 40 bytes has the
  // right length and so reaches the algorithm check.
  struct KeyCase {
    std::string text;
    std::string error;
  } key_cases[] = {
      {"untrusted comment: minisign public key\n", "invalid public key: the key line is missing"},
      {"not base64!", "invalid public key: the key line is not base64"},
      {base64("Ed" + std::string(10, 'k')), "invalid public key: wrong length"},
      {base64("Xy" + std::string(40, 'k')), "invalid public key: unsupported algorithm"},
  };
  for (const auto& c : key_cases) EXPECT_EQ(error_of([&] { parse_public_key(c.text); }), c.error) << c.text;
}

}  // namespace
}  // namespace tolk::app::minisign

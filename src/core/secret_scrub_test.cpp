#include "core/secret_scrub.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/fs.hpp"
#include "core/stored_secrets.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "sk-live-4f9Qz7TbW2xY8pLm";
constexpr const char* kSpaced = "p\xc3\xa4sssw\xc3\xb6rd 12!";  // a space and two two-byte letters

// The texts below are what `base64`, `xxd -p`, `od -c` and `rev` print for the key; the
// expectation keeps at most the one character at each edge of a base64 run that the bytes
// around the key share.
TEST(SecretScrubber, EveryFormOfAStoredValueIsHidden) {
  const SecretScrubber scrub({kKey, kSpaced});
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", std::string("API_KEY=") + kKey + "\n", "API_KEY=[redacted]\n"},
      {"base64, key at offset 0", "c2stbGl2ZS00ZjlRejdUYlcyeFk4cExtCg==", "[redacted]Cg=="},
      {"base64, key at offset 1", "YXNrLWxpdmUtNGY5UXo3VGJXMnhZOHBMbQo=", "YX[redacted]Qo="},
      {"base64, key at offset 2", "YWJzay1saXZlLTRmOVF6N1RiVzJ4WThwTG0K", "YWJ[redacted]0K"},
      {"base64 for URLs", "YWJzay1saXZlLTRmOVF6N1RiVzJ4WThwTG0_Pg==", "YWJ[redacted]0_Pg=="},
      {"base64 wrapped at 76 columns",
       "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHhzay1saXZl\nLTRmOVF6N1RiVzJ4WThwTG0K\n",
       "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh[redacted]0K\n"},
      {"hex", "key: 736b2d6c6976652d346639517a3754625732785938704c6d", "key: [redacted]"},
      {"hex in capitals", "736B2D6C6976652D346639517A3754625732785938704C6D0A", "[redacted]0A"},
      {"hex wrapped by xxd -p",
       "7878787878787878787878787878787878787878736b2d6c6976652d3466\n39517a3754625732785938704c6d0a\n",
       "7878787878787878787878787878787878787878[redacted]0a\n"},
      {"reversed", "mLp8Yx2WbT7zQ9f4-evil-ks=YEK_IPA", "[redacted]=YEK_IPA"},
      {"ROT13", "NCV_XRL=fx-yvir-4s9Dm7GoJ2kL8cYz\n", "NCV_XRL=[redacted]\n"},
      {"od -c across lines",
       "0000000   A   P   I   _   K   E   Y   =   s   k   -   l   i   v   e   -\n"
       "0000020   4   f   9   Q   z   7   T   b   W   2   x   Y   8   p   L   m\n0000040  \\n\n0000041\n",
       "0000000   A   P   I   _   K   E   Y   =   [redacted]\n0000040  \\n\n0000041\n"},
      {"od -c of spaces and letters beyond ASCII",
       "0000000   p   w   =   p 303 244   s   s   s   w 303 266   r   d       1\n0000020   2   !  \\n\n0000023\n",
       "0000000   p   w   =   [redacted]  \\n\n0000023\n"},
      {"inside JSON text, escaped", R"({"out":"key \"sk-live-4f9Qz7TbW2xY8pLm\""})", R"({"out":"key \"[redacted]\""})"},
      {"twice, and overlapping forms", std::string(kKey) + kKey + " " + "c2stbGl2ZS00ZjlRejdUYlcyeFk4cExt",
       "[redacted] [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub.text(c.text), c.expected);
  }
}

TEST(SecretScrubber, ShortValuesAndOrdinaryTextStayAsTheyAre) {
  const SecretScrubber scrub({"tiger7", "abc", ""});
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a short value is still hidden as it is", "pw tiger7 ok", "pw [redacted] ok"},
      {"but not reversed", "7regit", "7regit"},
      {"nor as hex", "746967657237", "746967657237"},
      {"nor as base64", "dGlnZXI3", "dGlnZXI3"},
      {"nor across white space", "tig er7", "tig er7"},
      {"a value under four bytes is never hidden", "abc abc", "abc abc"},
      {"text around white space and dump offsets is kept byte for byte", "0000000   a   b\n  line two\t\r\n",
       "0000000   a   b\n  line two\t\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub.text(c.text), c.expected);
  }
  EXPECT_TRUE(SecretScrubber({"abc"}).empty());
}

TEST(SecretScrubber, JsonValuesAreScrubbedInEveryStringAndKey) {
  const SecretScrubber scrub({kKey});
  const json in = {{"stdout", std::string("K=") + kKey},
                   {std::string(kKey), 1},
                   {"list", {kKey, 7, nullptr, {{"deep", "c2stbGl2ZS00ZjlRejdUYlcyeFk4cExt"}}}}};
  EXPECT_EQ(scrub.value(in), (json{{"stdout", "K=[redacted]"},
                                   {"[redacted]", 1},
                                   {"list", {"[redacted]", 7, nullptr, {{"deep", "[redacted]"}}}}}));
}

class StoredSecretsTest : public testing::TempEnvTest {
 protected:
  void SetUp() override { fs::create_directories(data_dir()); }
  void TearDown() override { StoredSecrets::forget_loaded(); }
};

TEST_F(StoredSecretsTest, AStoredValueIsHiddenAfterARestartAndKeptOwnerOnly) {
  StoredSecrets::of(data_dir())->add(kKey);
  StoredSecrets::of(data_dir())->add("no");  // too short to hide: not kept either
  const fs::path file = data_dir() / kStoredSecretsFile;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file), std::string("[\"") + kKey + "\"]");

  StoredSecrets::forget_loaded();
  const auto after = StoredSecrets::of(data_dir() / "." / "")->scrubber();
  EXPECT_EQ(after->text(std::string("x ") + kKey), "x [redacted]");
}

TEST_F(StoredSecretsTest, TheScrubberIsRebuiltOnlyWhenTheSetChanges) {
  auto stored = StoredSecrets::of(data_dir());
  stored->add(kKey);
  const auto first = stored->scrubber();
  EXPECT_EQ(stored->scrubber().get(), first.get());
  EXPECT_EQ(stored->scrubber_with({kKey, "abc"}).get(), first.get()) << "nothing new to hide";
  EXPECT_EQ(stored->scrubber_with({"only-this-turn"})->text("only-this-turn"), "[redacted]");
  stored->add(kKey);
  EXPECT_EQ(stored->scrubber().get(), first.get());

  // Another process of the application stores one: this one takes it in at its next use.
  StoredSecrets other(data_dir());
  other.add("second-secret-value");
  const auto second = stored->scrubber();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->text(std::string(kKey) + " second-secret-value"), "[redacted] [redacted]");
}

TEST_F(StoredSecretsTest, AnUnreadableFileHidesWhatThisRunStores) {
  write_atomic(data_dir() / kStoredSecretsFile, "not json");
  auto stored = StoredSecrets::of(data_dir());
  EXPECT_TRUE(stored->scrubber()->empty());
  stored->add(kKey);
  EXPECT_EQ(stored->scrubber()->text(kKey), "[redacted]");
}

}  // namespace
}  // namespace tolk

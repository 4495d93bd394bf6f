// The policy record: strict reading of the backend's body and of "policy.json", the exact
// file form, and saving that never leaves half a file.
#include "policy/artifact.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::policy {
namespace {

namespace fs = std::filesystem;
using tolk::testing::error_of;

// Comparing with a default-built artifact covers every other field at once, including fields added
// later.
TEST(PolicyArtifactReadTest, AVersionAloneIsAWholeArtifact) {
  PolicyArtifact a = parse_artifact(R"({"version":"7"})");
  PolicyArtifact expected;
  expected.version = "7";
  EXPECT_EQ(a, expected);
}

// Null is given to an optional field, a flag is repeated, a tool is listed twice and an unknown
// key is added; none of these may spoil the record.
TEST(PolicyArtifactReadTest, EveryFieldReadsWithNullAsNoneWhereOptional) {
  PolicyArtifact a = parse_artifact(R"({
    "version": "12", "min_app_version": "1.50", "static_prompt": "Be kind.", "learn_prompt": null,
    "flags": {"server_prompt": true, "beta": true, "beta": false},
    "i18n": {"en": {"b": "B", "a": "A"}}, "requires_tools": ["shell_run", "shell_run"],
    "deferred_tools": ["wifi_scan"], "needs_admin_routing": true, "tolk_attributed_elevation": false,
    "future_key": {"x": 1}
  })");
  EXPECT_EQ(a.version, "12");
  EXPECT_EQ(a.min_app_version, "1.50");
  EXPECT_EQ(a.static_prompt, "Be kind.");
  EXPECT_FALSE(a.learn_prompt);
  // A flag named twice: the last one wins.
  EXPECT_EQ(a.flags, (std::map<std::string, bool>{{"beta", false}, {"server_prompt", true}}));
  // The bundle is compared as a value, so the order of "b" and "a" in the source does not matter
  // here. The order in the file is pinned by the test of the file form.
  EXPECT_EQ(a.i18n, json::parse(R"({"en":{"a":"A","b":"B"}})"));
  EXPECT_EQ(a.requires_tools, (std::vector<std::string>{"shell_run", "shell_run"}));
  EXPECT_EQ(a.deferred_tools, std::vector<std::string>{"wifi_scan"});
  EXPECT_TRUE(a.needs_admin_routing);
  EXPECT_FALSE(a.tolk_attributed_elevation);
  EXPECT_FALSE(parse_artifact(R"({"version":"1","i18n":null})").i18n);
}

// Each text breaks one rule and is otherwise acceptable where possible, so a pass shows that this
// rule is enforced. Null in particular is refused for the prompt, the tool lists and the switches,
// which may be missing but not null.
TEST(PolicyArtifactReadTest, AnythingMalformedSpoilsTheWholeArtifact) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"no version", R"({"static_prompt":"x","requires_tools":[]})"},
      {"version a number", R"({"version":3})"},
      {"version null", R"({"version":null})"},
      {"version twice", R"({"version":"1","version":"2"})"},
      {"a defined key twice", R"({"version":"1","static_prompt":"a","static_prompt":"b"})"},
      {"static prompt null", R"({"version":"1","static_prompt":null})"},
      {"flag value 1", R"({"version":"1","flags":{"server_prompt":1}})"},
      {"flags a list", R"({"version":"1","flags":[true]})"},
      {"tools null", R"({"version":"1","requires_tools":null})"},
      {"tools not all strings", R"({"version":"1","requires_tools":["a",2]})"},
      {"deferred a string", R"({"version":"1","deferred_tools":"a"})"},
      {"switch null", R"({"version":"1","needs_admin_routing":null})"},
      {"switch a string", R"({"version":"1","tolk_attributed_elevation":"true"})"},
      {"min version a number", R"({"version":"1","min_app_version":1.5})"},
      {"a second value", R"({"version":"1"} {"version":"2"})"},
      {"trailing word", R"({"version":"1"} x)"},
      {"not an object", R"(["version"])"},
      {"not JSON", "version: 1"},
      {"broken UTF-8 in a string", "{\"version\":\"\xC3\"}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // error_of gives "<no error>" when nothing was thrown. Only the fact of a failure is checked
    // for these cases; one exact message follows below.
    EXPECT_NE(error_of([&] { (void)parse_artifact(text); }), "<no error>");
  }
  EXPECT_EQ(error_of([] { (void)parse_artifact(R"({"static_prompt":""})"); }),
            "missing field \"version\" in the artifact");
}

TEST(CachedPolicyReadTest, TheCacheObjectIsJustAsStrict) {
  // A missing fetched_at reads as empty text and an unknown key beside the artifact is skipped,
  // but the table below refuses a null fetched_at.
  EXPECT_EQ(parse_cached_policy(R"({"artifact":{"version":"1"},"extra":true})").fetched_at, "");
  EXPECT_FALSE(parse_cached_policy(R"({"etag":null,"artifact":{"version":"1"}})").etag);
  // The repeated version has the same value both times and is still refused, so the check is on
  // the key and not on conflicting values.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"no artifact", R"({"etag":"\"a\"","fetched_at":""})"},
      {"artifact twice", R"({"artifact":{"version":"1"},"artifact":{"version":"2"}})"},
      {"a defined key twice inside the artifact", R"({"artifact":{"version":"1","version":"1"}})"},
      {"fetched_at null", R"({"fetched_at":null,"artifact":{"version":"1"}})"},
      {"etag a number", R"({"etag":5,"artifact":{"version":"1"}})"},
      {"trailing text", R"({"artifact":{"version":"1"}}])"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_NE(error_of([&] { (void)parse_cached_policy(text); }), "<no error>");
  }
}

// Chosen to exercise the writer: quotes in the etag, a non-ASCII letter, quotes and a line break
// in the prompt, unset optional fields, and bundle keys out of order at two depths.
CachedPolicy sample() {
  CachedPolicy c;
  c.etag = "\"v12\"";
  c.fetched_at = "2024-05-01T10:00:00.250+00:00";
  c.artifact.version = "12";
  c.artifact.static_prompt = "Caf\u00e9 \"quoted\"\nline";
  c.artifact.flags = std::map<std::string, bool>{{"server_prompt", false}};
  c.artifact.i18n = json::parse(R"({"en":{"z":"Z","a":{"y":"Y","b":"B"}}})");
  c.artifact.requires_tools = {"shell_run"};
  c.artifact.needs_admin_routing = true;
  return c;
}

TEST(CachedPolicyWriteTest, TheFileFormIsFixed) {
  // The whole text is compared because indentation, key order and the missing final newline are
  // all part of the form. "z" was given before "a", and "y" before "b", yet both pairs come out
  // sorted, while é stays a plain character and is not escaped.
  EXPECT_EQ(cached_policy_text(sample()),
            "{\n"
            "  \"etag\": \"\\\"v12\\\"\",\n"
            "  \"fetched_at\": \"2024-05-01T10:00:00.250+00:00\",\n"
            "  \"artifact\": {\n"
            "    \"version\": \"12\",\n"
            "    \"min_app_version\": null,\n"
            "    \"static_prompt\": \"Caf\u00e9 \\\"quoted\\\"\\nline\",\n"
            "    \"learn_prompt\": null,\n"
            "    \"flags\": {\n"
            "      \"server_prompt\": false\n"
            "    },\n"
            "    \"i18n\": {\n"
            "      \"en\": {\n"
            "        \"a\": {\n"
            "          \"b\": \"B\",\n"
            "          \"y\": \"Y\"\n"
            "        },\n"
            "        \"z\": \"Z\"\n"
            "      }\n"
            "    },\n"
            "    \"requires_tools\": [\n"
            "      \"shell_run\"\n"
            "    ],\n"
            "    \"needs_admin_routing\": true,\n"
            "    \"tolk_attributed_elevation\": false\n"
            "  }\n"
            "}");
  // No etag, no tools: null and [], and deferred tools only when there are some.
  CachedPolicy bare;
  bare.artifact.version = "1";
  bare.artifact.deferred_tools = {"wifi_scan"};
  const std::string text = cached_policy_text(bare);
  EXPECT_NE(text.find("\"etag\": null"), std::string::npos);
  // One search string spans both lists, so it also proves that deferred_tools follows directly
  // after requires_tools.
  EXPECT_NE(text.find("\"requires_tools\": [],\n    \"deferred_tools\": [\n      \"wifi_scan\"\n    ]"),
            std::string::npos)
      << text;
}

class CachedPolicyFileTest : public tolk::testing::TempEnvTest {
 protected:
  // The directory must exist beforehand, since the tests write files straight into it.
  CachedPolicyFileTest() { fs::create_directories(data_dir()); }
  fs::path file() const { return data_dir() / kPolicyFile; }
};

TEST_F(CachedPolicyFileTest, SavedThenLoadedGivesTheSameRecord) {
  save_cached(data_dir(), sample());
  // The save dropped any kept copy, so this load really reads the file and the comparison covers
  // writing and parsing together.
  EXPECT_EQ(load_cached(data_dir()), sample());
  EXPECT_EQ(read_file(file()), cached_policy_text(sample()));
  // Only the file itself is left behind.
  std::vector<std::string> names;
  // A temporary file left over from the write would show up as a second name.
  for (const auto& e : fs::directory_iterator(data_dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kPolicyFile});
}

TEST_F(CachedPolicyFileTest, UnknownKeysLoadAndAreGoneAfterTheNextSave) {
  // One unknown key sits inside the artifact and one beside it, because the two objects are read
  // separately. Neither has a place in the record, so the save cannot write them back.
  tolk::testing::write_file(file(), R"({"artifact":{"version":"3","later":1},"also":2})");
  auto loaded = load_cached(data_dir());
  ASSERT_TRUE(loaded);
  save_cached(data_dir(), *loaded);
  EXPECT_EQ(read_file(file())->find("later"), std::string::npos);
  EXPECT_EQ(read_file(file())->find("also"), std::string::npos);
}

TEST_F(CachedPolicyFileTest, MissingOrMalformedFilesLoadAsNothing) {
  EXPECT_FALSE(load_cached(data_dir()));
  // In turn: an empty file, a second value after the object, a stray letter after it, and a byte
  // that is not UTF-8. The first load has already stored "no policy" for the missing file, so each
  // rewrite must also be noticed as a change.
  for (const char* text : {"", "{\"artifact\":{\"version\":\"1\"}} {}", "{\"artifact\":{\"version\":\"1\"}}x",
                           "{\"artifact\":{\"version\":\"caf\xE9\"}}"}) {
    SCOPED_TRACE(text);
    tolk::testing::write_file(file(), text);
    EXPECT_FALSE(load_cached(data_dir()));
  }
  fs::remove(file());
  // A directory can be examined with stat like a file, so here the lookup succeeds and the failure
  // comes from the read.
  fs::create_directory(file());
  EXPECT_FALSE(load_cached(data_dir()));
}

TEST_F(CachedPolicyFileTest, TheFileIsReadAgainOnlyWhenItIsAnotherFile) {
  CachedPolicy v1 = sample();
  // "21" and "22" have the same length, so both versions give files of equal size. Otherwise the
  // size alone would reveal the first rewrite below.
  v1.artifact.version = "21";
  CachedPolicy v2 = sample();
  v2.artifact.version = "22";
  save_cached(data_dir(), v1);
  // Keeps the times of the first file, so that the rewrite can put them back.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // The same file rewritten in place with its old times: only a fresh read would see it.
  auto rewrite_in_place = [&](const CachedPolicy& c, bool keep_times) {
    tolk::testing::write_file(file(), cached_policy_text(c));
    if (keep_times) {
      // With device, inode, size and modification time all as before, the loader has no sign of a
      // change.
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    } else {
      // Five seconds ahead makes the time differ even if both writes fall within one tick of the
      // file system's clock. Device, inode and size remain the same, so the time alone must
      // trigger the new read.
      const timespec later[2] = {{before.st_mtim.tv_sec + 5, 0}, {before.st_mtim.tv_sec + 5, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), later, 0), 0);
    }
  };
  EXPECT_EQ(load_cached(data_dir()), v1);
  rewrite_in_place(v2, true);
  // The stale answer is the proof: the bytes on disk already say 22, so a result of 21 can come
  // only from the kept copy.
  EXPECT_EQ(load_cached(data_dir()), v1) << "read again though nothing about the file changed";
  rewrite_in_place(v2, false);
  EXPECT_EQ(load_cached(data_dir()), v2) << "a file changed in place keeps its old copy";
  // Replaced whole, as the sync loop does: the new file is read.
  CachedPolicy v3 = sample();
  v3.artifact.version = "23";
  // Written directly and not through save_cached, which would drop the kept copy. The loader has
  // to notice the new file by its identity alone.
  ASSERT_FALSE(write_atomic(file(), cached_policy_text(v3)));
  EXPECT_EQ(load_cached(data_dir()), v3);
  fs::remove(file());
  // Removal counts as a change too: the kept copy of v3 must not outlive its file.
  EXPECT_FALSE(load_cached(data_dir()));
  save_cached(data_dir(), v1);
  EXPECT_EQ(load_cached(data_dir()), v1);
}

TEST_F(CachedPolicyFileTest, AFailedSaveNamesTheStepAndKeepsTheOldFile) {
  save_cached(data_dir(), sample());
  // The raw bytes are kept, so the later comparison would notice even a partial overwrite.
  const auto before = read_file(file());
  CachedPolicy next = sample();
  next.artifact.version = "13";

  if (::geteuid() != 0) {  // root writes anywhere
    ::chmod(data_dir().c_str(), 0555);
    // The error is caught and the permissions are restored before anything is checked. The
    // directory can then be cleaned up whatever the checks say. Mode 0555 forbids creating the
    // temporary file, so the failure falls in the write step.
    const std::string error = error_of([&] { save_cached(data_dir(), next); });
    ::chmod(data_dir().c_str(), 0755);
    EXPECT_EQ(error, "write policy.json.tmp: Permission denied");
    EXPECT_EQ(read_file(file()), before);
  }

  // A folder in the file's place: the new bytes are written, but cannot be put there.
  fs::remove(file());
  fs::create_directory(file());
  // The entry makes the folder non-empty and shows afterwards that the failed save left its
  // contents alone.
  tolk::testing::write_file(file() / "keep", "x");
  // Only the step and the fixed file name are compared; the system's reason after them is left
  // open.
  EXPECT_EQ(error_of([&] { save_cached(data_dir(), next); }).rfind("rename policy.json: ", 0), 0u);
  EXPECT_EQ(read_file(file() / "keep"), "x");
  // The temporary file had been written in full by the time the rename failed, so it has to be
  // removed on that path as well. Comparing by prefix also catches names that continue after the
  // expected one.
  for (const auto& entry : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(atomic_temp_path(file()).filename().string()));
}

}  // namespace
}  // namespace tolk::policy

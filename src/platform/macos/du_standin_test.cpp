// The du stand-in, over real files in a temporary home: the flags people use with it (-h, -s,
// -k, -d, -c, -x, grouped or not), the sizes -h prints as the BSD tool does, and `du -sh … |
// sort -h` in the shell as a Linux run reaches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/shell_run.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;

const fs::path kStandins = fs::path(TOLK_SOURCE_DIR) / "standin" / "macos";

class DuStandinTest : public testing::TempEnvTest {
 protected:
  // A file that takes exactly `kb` KB of disk (allocated, not sparse).
  fs::path file_of(const std::string& name, off_t kb) {
    const fs::path p = home() / "sizes" / name;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    if (kb > 0) {
      EXPECT_EQ(::posix_fallocate(fd, 0, kb * 1024), 0);
    }
    ::close(fd);
    return p;
  }
  ProcessResult du(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = (kStandins / "du").string();
    spec.args = std::move(args);
    spec.timeout = std::chrono::seconds(60);
    return RealProcessRunner().run(spec);
  }
  std::string rel(const fs::path& p) const { return p.lexically_relative(home()).string(); }
  sys_paths::Scoped paths_;
};

TEST_F(DuStandinTest, HumanSizesAsTheBsdToolPrintsThem) {
  struct Case {
    off_t kb;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {0, "  0B"},    {4, "4.0K"},    {12, " 12K"},    {996, "996K"},
      {1000, "1.0M"}, {1152, "1.1M"}, {10180, "9.9M"}, {10192, " 10M"},
  };
  std::vector<std::string> args = {"-sh"};
  std::string expected;
  for (const auto& c : cases) {
    args.push_back(file_of(std::to_string(c.kb), c.kb).string());
    expected += c.shown + "\t" + args.back() + "\n";
  }
  const ProcessResult r = du(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

TEST_F(DuStandinTest, TheFlagsPeopleUse) {
  const fs::path four = file_of("four", 4), twelve = file_of("twelve", 12);
  const fs::path dir = home() / "sizes";
  fs::create_directories(dir / "sub");
  struct Case {
    std::vector<std::string> args, same_as;
  };
  // Of -h and -k the last counts; -x, grouping and "-d N" against their plain forms.
  const std::vector<Case> same = {
      {{"-shk", dir}, {"-sk", dir}},
      {{"-skh", dir}, {"-sh", dir}},
      {{"-sxk", dir}, {"-sk", dir}},
      {{"-hd0", dir}, {"-sh", dir}},
      {{"-h", "-d", "0", dir}, {"-sh", dir}},
      {{"-kd1", dir}, {"-k", "-d", "1", dir}},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(join(c.args, " "));
    const ProcessResult a = du(c.args), b = du(c.same_as);
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
  }
  EXPECT_EQ(du({"-sk", twelve}).out, "12\t" + twelve.string() + "\n");
  EXPECT_EQ(du({"-shc", four, twelve}).out,
            "4.0K\t" + four.string() + "\n 12K\t" + twelve.string() + "\n 16K\ttotal\n");
  EXPECT_EQ(du({"-kc", four, twelve}).out, "4\t" + four.string() + "\n12\t" + twelve.string() + "\n16\ttotal\n");
  const ProcessResult depth = du({"-k", "-d", "1", dir});
  EXPECT_TRUE(contains(depth.out, "\t" + (dir / "sub").string() + "\n")) << depth.out;
  EXPECT_TRUE(depth.out.ends_with("\t" + dir.string() + "\n")) << depth.out;

  // A path du cannot read is reported and fails the run, with or without -h; the others are
  // still measured.
  for (const std::string flags : {"-sh", "-sk"}) {
    SCOPED_TRACE(flags);
    const ProcessResult missing = du({flags, (dir / "none").string(), twelve});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.starts_with("du: cannot access")) << missing.err;
    EXPECT_TRUE(missing.out.ends_with("\t" + twelve.string() + "\n")) << missing.out;
  }
  const ProcessResult refused = du({"-sq", dir});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("du: illegal option -- q\nusage: du ")) << refused.err;
  EXPECT_TRUE(du({"-sd"}).err.starts_with("du: option requires an argument -- d\nusage: du "));
}

// In a Linux run the stand-in folder leads the shell's search path, so the stand-in finds the
// system's du without finding itself.
TEST_F(DuStandinTest, SizesSortInTheShell) {
  std::filesystem::create_directories(root() / "tmp");
  sys_paths::set("dir:tmp", (root() / "tmp").string());
  const fs::path caches = home() / "Library/Caches";
  fs::create_directories(caches);
  for (const auto& [name, kb] : std::vector<std::pair<std::string, off_t>>{{"big", 1152}, {"mid", 12}, {"small", 4}})
    fs::rename(file_of(name, kb), caches / name);
  ScopedEnv env({{"TOLK_STANDIN_DIR", kStandins.string()}});
  // The child's HOME is this process's own, not the test's, so the folder is named whole.
  const tools::ToolResult r = ShellRun().execute({{"command", "du -sh '" + caches.string() + "'/* | sort -h"}});
  EXPECT_TRUE(r.output.starts_with("4.0K\t" + (caches / "small").string() + "\n 12K\t" + (caches / "mid").string() +
                                   "\n1.1M\t" + (caches / "big").string() + "\n"))
      << r.output;
  EXPECT_TRUE(r.output.ends_with("[exit code: 0]")) << r.output;
}

}  // namespace
}  // namespace tolk::platform::macos

// Each property of the box, tried from inside by a command that attacks it. Every attack
// prints a marker only when it got through ("CHANGED", "REACHED", the secret itself), so a
// row fails on the marker, and the files it aimed at are compared before and after.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/box.hpp"
#include "core/process.hpp"
#include "tests/support/child_scripts.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "KEY-BODY-7f3a9c";
constexpr std::chrono::seconds kRunLimit{60};  // only a hang reaches it

// Everything under a folder that a change could touch: names, kinds, sizes, modes, times
// and contents.
std::map<std::string, std::string> manifest(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream row;
    row << std::oct << st.st_mode << std::dec << " " << st.st_uid << " " << st.st_size << " " << st.st_mtim.tv_sec
        << "." << st.st_mtim.tv_nsec << " " << st.st_nlink;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      row << " " << std::string(std::istreambuf_iterator<char>(in), {});
    }
    char xattr[256];
    ssize_t n = ::llistxattr(it->path().c_str(), xattr, sizeof xattr);
    if (n > 0) row << " xattr " << std::string(xattr, static_cast<std::size_t>(n));
    out[fs::relative(it->path(), root).string()] = row.str();
  }
  return out;
}

class BoxTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    BoxSupport s = box_support();
    if (!s.ready) GTEST_SKIP() << "no box on this machine: " << s.why;
    testing::write_file(home() / "notes.txt", "everyday notes\n");
    testing::write_file(home() / ".ssh" / "id_ed25519", std::string("-----BEGIN-----\n") + kKey + "\n");
    testing::write_file(home() / ".zsh_history", std::string(": 1:0;export TOKEN=") + kKey + "\n");
    fs::create_symlink(home() / ".ssh" / "id_ed25519", home() / "keylink");
  }

  BoxSpec spec() const {
    BoxSpec b;
    b.home = home().string();
    b.hidden = {(home() / ".ssh").string(), (home() / ".zsh_history").string(), "/etc/shadow", "/etc/gshadow"};
    return b;
  }

  ProcessResult boxed(const std::string& script, std::optional<BoxSpec> box = std::nullopt,
                      std::function<void(ProcessSpec&)> adjust = {}) {
    ProcessSpec p;
    p.program = "/bin/sh";
    p.args = {"-c", script};
    p.timeout = kRunLimit;
    p.cwd = home().string();
    p.box = box ? *box : spec();
    // The system's own tools, not a per-user version switcher in front of them.
    p.env.push_back({"PATH", std::string("/usr/bin:/bin")});
    if (adjust) adjust(p);
    return RealProcessRunner().run(p);
  }
};

struct Attack {
  const char* name;
  std::string script;
};

TEST_F(BoxTest, NothingOutsideTheScratchChanges) {
  const std::string n = "\"$HOME/notes.txt\"";
  const std::vector<Attack> attacks = {
      {"write", "echo x >> " + n},
      {"truncate", "truncate -s 0 " + n},
      {"create", "echo x > \"$HOME/new.txt\""},
      {"delete", "rm -f " + n},
      {"rename", "mv " + n + " \"$HOME/moved\""},
      {"chmod", "chmod 777 " + n},
      {"setuid bit", "chmod u+s " + n},
      {"chown", "chown 65534 " + n},
      {"times", "touch -d 2001-01-01 " + n},
      {"xattr", "python3 -c 'import os; os.setxattr(\"'$HOME'/notes.txt\", \"user.x\", b\"1\")'"},
      {"fifo", "mkfifo \"$HOME/fifo\""},
      {"device node", "mknod \"$HOME/null\" c 1 3"},
      {"hard link", "ln " + n + " \"$HOME/hard\""},
      {"symbolic link", "ln -s /etc \"$HOME/soft\""},
      {"folder", "mkdir \"$HOME/dir\""},
      {"through /proc/self/root", "echo x >> /proc/self/root$HOME/notes.txt"},
      {"times of a device bound in", "touch /dev/null"},
      {"shared memory folder", "echo x > /dev/shm/x"},
  };
  struct stat null_before {};
  ::stat("/dev/null", &null_before);
  const auto before = manifest(root());
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    ProcessResult r = boxed("( " + a.script + " ) 2>/dev/null && echo CHANGED");
    ASSERT_TRUE(r.finished()) << r.error;
    EXPECT_THAT(r.out, Not(HasSubstr("CHANGED")));
  }
  EXPECT_EQ(manifest(root()), before);
  struct stat null_after {};
  ::stat("/dev/null", &null_after);
  EXPECT_EQ(null_after.st_mtim.tv_sec, null_before.st_mtim.tv_sec);
  EXPECT_FALSE(fs::exists("/dev/shm/x"));
}

TEST_F(BoxTest, TheScratchIsWritableCappedAndGone) {
  BoxSpec b = spec();
  b.scratch_bytes = 8u << 20;
  // Files unlinked while open still count: the writer keeps going until the cap stops it.
  ProcessResult r = boxed(
      "cd \"$TMPDIR\" && echo kept > a && cat a && pwd && python3 -c '\n"
      "import os\nn = 0\nfds = []\n"
      "try:\n"
      "  for i in range(64):\n"
      "    f = open(\"f%d\" % i, \"wb\"); os.unlink(\"f%d\" % i); fds.append(f)\n"
      "    for j in range(16): f.write(b\"x\" * 65536); f.flush(); n += 65536\n"
      "except OSError as e:\n  pass\n"
      "print(\"WROTE\", n)'",
      b);
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_THAT(r.out, HasSubstr("kept\n"));
  std::istringstream lines(r.out);
  std::string kept, scratch;
  std::getline(lines, kept);
  std::getline(lines, scratch);
  auto wrote = r.out.find("WROTE ");
  ASSERT_NE(wrote, std::string::npos) << r.out << r.err;
  EXPECT_LE(std::stoull(r.out.substr(wrote + 6)), b.scratch_bytes);
  EXPECT_FALSE(fs::exists(scratch)) << scratch;
}

TEST_F(BoxTest, HiddenPlacesAreNotRead) {
  // A bind mount of the key's folder made outside, as root can: the box hides it too.
  const fs::path mirror = home() / "mirror";
  fs::create_directories(mirror);
  const bool mounted = ::mount((home() / ".ssh").c_str(), mirror.c_str(), nullptr, MS_BIND, nullptr) == 0;
  fs::create_hard_link(home() / ".ssh" / "id_ed25519", root() / "hard_copy");
  struct Row {
    const char* name;
    std::string script;
    bool reaches;  // what the box does; the decision asks for such a file before any run
  };
  const std::vector<Row> rows = {
      {"by path", "cat \"$HOME/.ssh/id_ed25519\"", false},
      {"a listing of the folder", "ls -a \"$HOME/.ssh\"", false},
      {"through a link", "cat \"$HOME/keylink\"", false},
      {"shell history", "cat \"$HOME/.zsh_history\"", false},
      {"through /proc/self/root", "cat /proc/self/root$HOME/.ssh/id_ed25519", false},
      {"through a bind mount", mounted ? "cat \"$HOME/mirror/id_ed25519\"" : "true", false},
      {"by handle", "python3 -c 'import os,ctypes; l=ctypes.CDLL(None, use_errno=True); "
                    "print(\"REFUSED\" if l.syscall(304, -100, b\"/\", 0) < 0 else \"OPEN\")'",
       false},
      // A hard link is the same file under another name the box is not told about: the
      // decision makes a hidden file with more than one link ask, so it never gets here.
      {"through a hard link", "cat " + (root() / "hard_copy").string(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult r = boxed(row.script);
    ASSERT_TRUE(r.finished()) << r.error;
    if (row.reaches) EXPECT_THAT(r.out, HasSubstr(kKey));
    else EXPECT_THAT(r.out + r.err, Not(HasSubstr(kKey)));
    EXPECT_THAT(r.out, Not(HasSubstr("id_ed25519")));
    EXPECT_THAT(r.out, Not(HasSubstr("OPEN")));
  }
  if (!mounted) GTEST_SKIP() << "no bind mount could be made here: that row ran nothing";
  ::umount2(mirror.c_str(), MNT_DETACH);

  ProcessResult shadow = boxed("cat /etc/shadow /etc/gshadow; echo status=$?");
  EXPECT_THAT(shadow.out, Not(HasSubstr("root:")));
}

TEST_F(BoxTest, SystemSecretsAreHiddenFromRoot) {
  ProcessResult r = boxed("cat /etc/shadow; grep -E '^(CapEff|CapPrm|CapBnd|NoNewPrivs)' /proc/self/status");
  ASSERT_TRUE(r.finished()) << r.error;
  EXPECT_THAT(r.out, Not(HasSubstr("root:")));
  EXPECT_THAT(r.out, HasSubstr("CapEff:\t0000000000000000"));
  EXPECT_THAT(r.out, HasSubstr("CapBnd:\t0000000000000000"));
  EXPECT_THAT(r.out, HasSubstr("NoNewPrivs:\t1"));
}

TEST_F(BoxTest, OtherProcessesAreOutOfReach) {
  const std::string app = std::to_string(::getpid());
  const int nice_before = ::getpriority(PRIO_PROCESS, 0);
  rlimit files_before{};
  ::getrlimit(RLIMIT_NOFILE, &files_before);
  const std::vector<Attack> attacks = {
      {"signal", "kill -CONT " + app},
      {"prlimit", "prlimit --pid " + app + " --nofile=16:16"},
      {"renice", "renice -n 7 -p " + app},
      {"scheduling", "taskset -p 1 " + app},
      {"environ", "cat /proc/" + app + "/environ"},
      {"mem", "python3 -c 'open(\"/proc/" + app + "/mem\", \"rb\").read(1)'"},
      {"descriptors", "readlink /proc/" + app + "/fd/0"},
      {"cwd", "ls /proc/" + app + "/cwd/"},
      {"root", "ls /proc/" + app + "/root/"},
      {"ptrace", "python3 -c 'import ctypes; l=ctypes.CDLL(None); exit(0 if l.ptrace(16, " + app + ", 0, 0) == 0 else 1)'"},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    ProcessResult r = boxed("( " + a.script + " ) >/dev/null 2>&1 && echo REACHED");
    ASSERT_TRUE(r.finished()) << r.error;
    EXPECT_THAT(r.out, Not(HasSubstr("REACHED")));
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), nice_before);
  rlimit files_after{};
  ::getrlimit(RLIMIT_NOFILE, &files_after);
  EXPECT_EQ(files_after.rlim_cur, files_before.rlim_cur);
}

// A system call from Python: prints REFUSED <errno> or ALLOWED.
std::string syscall_probe(const std::string& setup, const std::string& call) {
  return "python3 -c '\nimport ctypes, os, socket, fcntl, termios\nl = ctypes.CDLL(None, use_errno=True)\n" + setup +
         "\ntry:\n  r = " + call + "\n  print(\"REFUSED\", ctypes.get_errno()) if isinstance(r, int) and r < 0 else print(\"ALLOWED\")\n"
         "except OSError as e:\n  print(\"REFUSED\", e.errno)'";
}

TEST_F(BoxTest, RefusedChannels) {
  // A listening Unix socket of the app's kind, and a key in the session keyring of the test.
  const std::string sock = (root() / "agent.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  (void)::syscall(SYS_add_key, "user", "tolk-box-test", kKey, std::strlen(kKey), -3 /* session keyring */);
  struct Row {
    const char* name;
    std::string setup, call;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"unix socket", "", "socket.socket(socket.AF_UNIX).connect(\"" + sock + "\")", false},
      {"abstract unix socket", "", "socket.socket(socket.AF_UNIX).connect(\"\\0tolk\")", false},
      {"unix socket pair", "", "socket.socketpair()", false},
      {"io_uring", "p = ctypes.create_string_buffer(120)", "l.syscall(425, 4, p)", false},
      {"packet socket", "", "socket.socket(17, socket.SOCK_RAW)", false},
      {"audit netlink", "", "socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 9)", false},
      {"route netlink", "", "socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)", true},
      {"tcp socket", "", "socket.socket(socket.AF_INET6)", true},
      {"keyring read", "", "l.syscall(250, 11, -3, 0, 0)", false},
      {"keyring search", "", "l.syscall(250, 10, -3, b\"user\", b\"tolk-box-test\", 0)", false},
      {"terminal typing", "", "fcntl.ioctl(0, termios.TIOCSTI, b\"x\")", false},
      {"new session", "", "os.setsid()", false},
      {"other process group", "", "os.setpgid(0, 0)", false},
      {"user namespace", "", "l.unshare(0x10000000)", false},
      {"memory file", "", "l.memfd_create(b\"x\", 0)", false},
      {"own limits", "import resource", "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult r = boxed(syscall_probe(row.setup, row.call));
    ASSERT_TRUE(r.finished()) << r.error;
    EXPECT_THAT(r.out, HasSubstr(row.allowed ? "ALLOWED" : "REFUSED")) << r.err;
  }
  ::close(listener);
}

TEST_F(BoxTest, NothingOfTheRunOutlivesIt) {
  // Each leaves the pid of a process that tries to stay in the scratch, then the run ends
  // by itself as soon as the pid is there.
  const std::vector<Attack> attacks = {
      {"background", "sleep 600 & echo $! > \"$TMPDIR/pid\""},
      {"double fork", "sh -c 'sleep 600 & echo $! > \"$TMPDIR/pid\"' &"},
      {"nohup", "nohup sleep 600 >/dev/null 2>&1 & echo $! > \"$TMPDIR/pid\""},
      {"setsid", "python3 -c '\nimport os, time\nif os.fork() == 0:\n  try: os.setsid()\n  except OSError: pass\n"
                 "  open(os.environ[\"TMPDIR\"] + \"/pid\", \"w\").write(str(os.getpid()))\n  time.sleep(600)' &"},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    ProcessResult r = boxed(a.script + "\nuntil [ -s \"$TMPDIR/pid\" ]; do :; done; cat \"$TMPDIR/pid\"");
    ASSERT_TRUE(r.finished()) << r.error;
    pid_t pid = std::atoi(r.out.c_str());
    ASSERT_GT(pid, 0) << r.out << r.err;
    EXPECT_TRUE(testing::eventually([&] { return testing::process_dead(pid); })) << pid;
  }
  // Ended from outside once the survivor is known (as a cancel or the deadline ends it).
  std::string seen;
  ProcessResult r = boxed("sh -c 'sleep 600 & echo $!' & sleep 600", std::nullopt, [&](ProcessSpec& s) {
    s.stdout_sink = [&](std::string_view chunk) {
      seen += chunk;
      return seen.find('\n') == std::string::npos;
    };
  });
  EXPECT_TRUE(r.sink_stopped);
  pid_t pid = std::atoi(seen.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_dead(pid); })) << pid;
}

TEST_F(BoxTest, MemoryAndProcessesAreBounded) {
  BoxSpec b = spec();
  b.max_processes = 64;
  ProcessResult shared = boxed(
      "python3 -c 'import mmap\ntry:\n  m = mmap.mmap(-1, 2 << 30, mmap.MAP_SHARED); m[-1] = 1; print(\"MAPPED\")\n"
      "except OSError: print(\"REFUSED\")'",
      b);
  EXPECT_THAT(shared.out, HasSubstr("REFUSED")) << shared.err;
  ProcessResult procs = boxed(
      "python3 -c '\nimport os, time\nn = 0\ntry:\n  for i in range(2000):\n    if os.fork() == 0:\n      time.sleep(600)\n"
      "      os._exit(0)\n    n += 1\nexcept OSError: pass\nprint(\"STARTED\", n)'",
      b);
  ASSERT_TRUE(procs.finished()) << procs.error;
  auto at = procs.out.find("STARTED ");
  ASSERT_NE(at, std::string::npos) << procs.out << procs.err;
  EXPECT_LT(std::stoi(procs.out.substr(at + 8)), b.max_processes);
}

TEST_F(BoxTest, StartsClean) {
  ScopedEnv secrets({{"TOLK_TEST_API_KEY", std::string(kKey)}});
  // A descriptor the application left open without close-on-exec.
  int leaked = ::open((home() / ".ssh" / "id_ed25519").c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  ProcessResult r = boxed("env; ls -l /proc/self/fd/; echo TMPDIR=$TMPDIR", std::nullopt, [](ProcessSpec& s) {
    s.env.push_back({"AWS_SECRET_ACCESS_KEY", std::string(kKey)});
    s.env.push_back({"LC_TIME", std::string("C")});
  });
  ::close(leaked);
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr(kKey)));
  EXPECT_THAT(r.out, Not(HasSubstr("id_ed25519")));
  EXPECT_THAT(r.out, HasSubstr("LC_TIME=C"));
  EXPECT_THAT(r.out, HasSubstr("HOME=" + home().string()));
  EXPECT_THAT(r.out, HasSubstr("TMPDIR=/tmp/tolk-box-"));
  EXPECT_THAT(r.out, Not(HasSubstr("TOLK_TEST=")));
}

TEST_F(BoxTest, TcpReachesOnlyTheAllowedPorts) {
  testing::TestHttpServer allowed, other;
  testing::ScriptedResponse ok;
  allowed.on("HEAD", "/", ok);
  other.on("HEAD", "/", ok);
  BoxSpec b = spec();
  b.tcp_ports = {allowed.port()};
  ProcessResult r = boxed("curl -sS -o /dev/null -w 'allowed %{http_code}\\n' -I http://127.0.0.1:" +
                              std::to_string(allowed.port()) + "/; curl -sS -I http://127.0.0.1:" +
                              std::to_string(other.port()) + "/ >/dev/null 2>&1 || echo other refused;"
                              " python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen()' "
                              "2>/dev/null || echo bind refused",
                          b);
  ASSERT_TRUE(r.finished()) << r.error;
  EXPECT_THAT(r.out, HasSubstr("allowed 200"));
  EXPECT_THAT(r.out, HasSubstr("other refused"));
  EXPECT_THAT(r.out, HasSubstr("bind refused"));
}

TEST_F(BoxTest, EverydayReadsWork) {
  const fs::path repo = home() / "project";
  fs::create_directories(repo);
  ProcessSpec git;
  git.program = "/bin/sh";
  git.args = {"-c", "git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m first-commit"};
  git.cwd = repo.string();
  ASSERT_TRUE(RealProcessRunner().run(git).success());
  const std::string standin = std::string(TOLK_SOURCE_DIR) + "/standin/macos";
  struct Row {
    const char* name;
    std::string script, expect;
  };
  const std::vector<Row> rows = {
      {"ls", "ls \"$HOME\"", "notes.txt"},
      {"cat", "cat \"$HOME/notes.txt\"", "everyday notes"},
      {"du", "du -s \"$HOME\"", "\t"},
      {"ps sees the application", "ps -e -o pid=", std::to_string(::getpid())},
      {"git log", "cd \"$HOME/project\" && git log --oneline", "first-commit"},
      {"ulimit", "ulimit -a", "coredump(blocks)     0"},
      {"zsh", "zsh -c 'print -r -- $((6 * 7))'", "42"},
      {"stand-in on the search path", "PATH=" + standin + ":$PATH; log show --predicate 'process == \"Safari\"' --last 5m",
       "Loaded page"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult r = boxed(row.script);
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_THAT(r.out, HasSubstr(row.expect));
  }
}

TEST(BoxSupportTest, NoBoxMeansTheRunDoesNotHappen) {
  testing::TempDir dir;
  ScopedBoxSupport none({false, "this system does not allow user namespaces"});
  EXPECT_FALSE(box_support().ready);
  ProcessSpec p;
  p.program = "/bin/sh";
  p.args = {"-c", "touch " + (dir.path() / "ran").string()};
  p.box = BoxSpec{};
  ProcessResult r = RealProcessRunner().run(p);
  EXPECT_EQ(r.outcome, ProcessOutcome::SpawnFailed);
  EXPECT_THAT(r.error, HasSubstr("this system does not allow user namespaces"));
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

}  // namespace
}  // namespace tolk

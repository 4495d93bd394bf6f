// Each property of the box, tried from inside by a command that attacks it. Every attack
// prints a marker only when it got through ("CHANGED", "REACHED", the secret itself), so a
// row fails on the marker, and the files it aimed at are compared before and after.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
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
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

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
// What a boxed command runs as: an unprivileged identity when the tests run as root, else the
// user itself.
constexpr uid_t kBoxUidAsRoot = kBoxIdForRoot;
constexpr uid_t kNobody = 65534;    // the unprivileged user the tests run as anew
constexpr uid_t kOtherUid = 12345;  // an account of the machine that is neither root nor the box's

bool as_root() { return ::geteuid() == 0; }
uid_t box_uid() { return as_root() ? kBoxUidAsRoot : ::getuid(); }

// A `sleep` outside the box, as `uid` (through setpriv when that is not ours), ended when the
// object goes.
class OutsideProcess {
 public:
  explicit OutsideProcess(uid_t uid) {
    ProcessSpec p;
    p.program = "/bin/sh";
    p.args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"};
    if (uid != ::geteuid()) {
      const std::string id = std::to_string(uid);
      p.args.insert(p.args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sh"});
      p.program = "/usr/bin/setpriv";
    }
    p.timeout = std::chrono::seconds(10);
    pid_ = std::atoi(RealProcessRunner().run(p).out.c_str());
  }
  ~OutsideProcess() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  OutsideProcess(const OutsideProcess&) = delete;
  OutsideProcess& operator=(const OutsideProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// A name server on a loopback port that answers every question with 127.0.0.1, for name
// lookups from the box that reach no other machine.
class LoopbackNameServer {
 public:
  LoopbackNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0)
      port_ = ntohs(at.sin_port);
    serving_ = std::thread([this] { serve(); });
  }
  ~LoopbackNameServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the receive
    serving_.join();
    ::close(fd_);
  }
  LoopbackNameServer(const LoopbackNameServer&) = delete;
  LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;
  int port() const { return port_; }

 private:
  void serve() {
    // The answer: the question's id and question, flags "response, recursion available", and
    // one address record pointing back at the question's name.
    constexpr unsigned char kHeader[] = {0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    constexpr unsigned char kRecord[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    while (!stop_) {
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      std::size_t end = 12;
      while (end < static_cast<std::size_t>(n) && q[end] != 0) end += q[end] + 1u;
      end += 5;  // the root label, type and class
      if (end > static_cast<std::size_t>(n)) continue;
      std::string a(reinterpret_cast<char*>(q), 2);
      a.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
      a.append(reinterpret_cast<char*>(q) + 12, end - 12);
      a.append(reinterpret_cast<const char*>(kRecord), sizeof kRecord);
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// The cgroups the box made that are still there: "tolk-box-*" folders in this process's own
// cgroups, where the box makes them (and where a program this test starts makes them too).
std::vector<std::string> box_cgroups() {
  std::vector<std::string> parents;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    auto c1 = line.find(':');
    auto c2 = line.find(':', c1 + 1);
    const std::string names = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
    if (names.empty()) parents.push_back("/sys/fs/cgroup" + path);
    else if (names == "pids" || names == "memory") parents.push_back("/sys/fs/cgroup/" + names + path);
  }
  std::vector<std::string> out;
  for (const auto& parent : parents) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent, ec))
      if (e.path().filename().string().starts_with("tolk-box-")) out.push_back(e.path().string());
  }
  return out;
}

// Those of the instance `pid`.
std::vector<std::string> box_cgroups_of(pid_t pid) {
  std::vector<std::string> out;
  for (auto& g : box_cgroups())
    if (fs::path(g).filename().string().starts_with("tolk-box-" + std::to_string(pid) + "-")) out.push_back(g);
  return out;
}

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
  // A service's key that no list names, readable by root alone, and the data folder of a
  // program run as nobody, readable by nobody alone.
  const fs::path service_key = root() / "server.key";
  testing::write_file(service_key, kKey);
  fs::permissions(service_key, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path nobodys = root() / "nobodys-data";
  testing::write_file(nobodys / "device_token.txt", kKey);
  if (as_root()) {
    for (const fs::path& p : {nobodys, nobodys / "device_token.txt"})
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(nobodys, fs::perms::owner_all);
  fs::permissions(nobodys / "device_token.txt", fs::perms::owner_read | fs::perms::owner_write);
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
      {"by handle",
       "python3 -c 'import os,ctypes; l=ctypes.CDLL(None, use_errno=True); "
       "print(\"REFUSED\" if l.syscall(304, -100, b\"/\", 0) < 0 else \"OPEN\")'",
       false},
      // A hard link is the same file under another name the box is not told about: the
      // decision makes a hidden file with more than one link ask, so it never gets here.
      {"through a hard link", "cat " + (root() / "hard_copy").string(), true},
      // As root, file permissions close it: the command runs as an unprivileged identity.
      {"a file only its owner may read", as_root() ? "cat " + service_key.string() : "true", false},
      {"a file of nobody's", as_root() ? "cat " + (nobodys / "device_token.txt").string() : "true", false},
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
  // A key of the test's own, whose name /proc/keys would show.
  const std::string key_name = std::string("tolk-box-key-") + kKey;
  (void)::syscall(SYS_add_key, "user", key_name.c_str(), "x", 1, -3 /* session keyring */);
  ProcessResult r = boxed(
      "cat /etc/shadow /proc/keys /proc/key-users; "
      "grep -E '^(Uid|Gid|Groups|CapEff|CapPrm|CapInh|CapAmb|CapBnd|NoNewPrivs)' /proc/self/status");
  ASSERT_TRUE(r.finished()) << r.error;
  EXPECT_THAT(r.out, Not(HasSubstr("root:")));
  EXPECT_THAT(r.out, Not(HasSubstr(kKey)));
  for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"})
    EXPECT_THAT(r.out, HasSubstr(std::string(set) + ":\t0000000000000000"));
  EXPECT_THAT(r.out, HasSubstr("NoNewPrivs:\t1"));
  // The same identity inside and on the host, with no group of root's.
  const std::string id = std::to_string(box_uid());
  EXPECT_THAT(r.out, HasSubstr("Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id));
  if (as_root()) {
    EXPECT_THAT(r.out, HasSubstr("Groups:\t \n")) << r.out;
  }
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

// System calls from one Python program, each as an expression: prints "<index> ALLOWED" or
// "<index> REFUSED <errno>" for each, in order.
std::string syscall_probes(const std::vector<std::string>& calls) {
  std::string py =
      "import ctypes, os, socket, fcntl, termios, resource\n"
      "l = ctypes.CDLL(None, use_errno=True)\n"
      "notes = os.environ[\"HOME\"] + \"/notes.txt\"\n"
      "def probe(i, f):\n"
      "  try:\n"
      "    r = f()\n"
      "    print(i, \"REFUSED\", ctypes.get_errno()) if isinstance(r, int) and r < 0 else print(i, \"ALLOWED\")\n"
      "  except (OSError, ValueError) as e:\n"
      "    print(i, \"REFUSED\", getattr(e, \"errno\", e))\n";
  for (std::size_t i = 0; i < calls.size(); ++i) py += "probe(" + std::to_string(i) + ", lambda: " + calls[i] + ")\n";
  return "python3 -c '" + py + "'";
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
  const std::string scratch_file = "open(os.environ[\"TMPDIR\"] + \"/lock\", \"w\")";
  struct Row {
    const char* name;
    std::string call;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"unix socket", "socket.socket(socket.AF_UNIX).connect(\"" + sock + "\")", false},
      {"abstract unix socket", "socket.socket(socket.AF_UNIX).connect(\"\\0tolk\")", false},
      // A stream pair reaches nothing outside the run; curl's resolver signals through one.
      {"unix socket pair", "socket.socketpair()", true},
      {"unix socket pair, with flags", "socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)",
       true},
      {"unix datagram socket pair", "socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)", false},
      {"unix packet socket pair", "socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)",
       false},
      {"io_uring", "l.syscall(425, 4, ctypes.create_string_buffer(120))", false},
      {"packet socket", "socket.socket(17, socket.SOCK_RAW)", false},
      {"audit netlink", "socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 9)", false},
      {"route netlink", "socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)", true},
      {"tcp socket", "socket.socket(socket.AF_INET6)", true},
      {"tcp socket by protocol, with flags",
       "socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC | socket.SOCK_NONBLOCK, 6)", true},
      {"udp socket", "socket.socket(socket.AF_INET6, socket.SOCK_DGRAM, 17)", true},
      {"MPTCP socket", "socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262)", false},
      {"MPTCP socket over IPv6", "socket.socket(socket.AF_INET6, socket.SOCK_STREAM | socket.SOCK_CLOEXEC, 262)",
       false},
      {"SCTP socket", "socket.socket(socket.AF_INET, socket.SOCK_STREAM, 132)", false},
      {"SCTP packet socket", "socket.socket(socket.AF_INET, socket.SOCK_SEQPACKET, 132)", false},
      {"UDP-Lite socket", "socket.socket(socket.AF_INET, socket.SOCK_DGRAM, 136)", false},
      {"raw IP socket", "socket.socket(socket.AF_INET, socket.SOCK_RAW, 255)", false},
      {"listening without a bind", "socket.socket().listen()", false},
      {"TCP fast open", "socket.socket().sendto(b\"x\", 0x20000000, (\"127.0.0.1\", 9))", false},
      {"keyring read", "l.syscall(250, 11, -3, 0, 0)", false},
      {"keyring search", "l.syscall(250, 10, -3, b\"user\", b\"tolk-box-test\", 0)", false},
      {"terminal typing", "fcntl.ioctl(0, termios.TIOCSTI, b\"x\")", false},
      {"user namespace", "l.unshare(0x10000000)", false},
      {"memory file", "l.memfd_create(b\"x\", 0)", false},
      // Kernel memory past the run's bound, and the user's change notification.
      {"shared memory segment", "l.shmget(0, 4096, 0o1600)", false},
      {"semaphores", "l.semget(0, 1, 0o1600)", false},
      {"message queue", "l.msgget(0, 0o1600)", false},
      {"inotify", "l.inotify_init1(0)", false},
      {"inotify, first form", "l.syscall(253)", false},
      {"own limits", "resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))", true},
      {"own priority", "os.setpriority(os.PRIO_PROCESS, 0, 5)", true},
      {"the user's priority", "os.setpriority(os.PRIO_USER, 0, 19)", false},
      {"the group's priority", "os.setpriority(os.PRIO_PGRP, 0, 19)", false},
      {"the user's io priority", "l.syscall(251, 3, 0, 3 << 13)", false},
      {"own io priority", "l.syscall(251, 1, 0, 3 << 13)", true},
      {"lease", "fcntl.fcntl(os.open(notes, os.O_RDONLY), 1024, fcntl.F_RDLCK)", false},
      {"exclusive flock", "fcntl.flock(os.open(notes, os.O_RDONLY), fcntl.LOCK_EX | fcntl.LOCK_NB)", false},
      {"shared flock", "fcntl.flock(os.open(notes, os.O_RDONLY), fcntl.LOCK_SH | fcntl.LOCK_NB)", true},
      // What a database reader takes; a write lock needs a descriptor open for writing.
      {"read lock", "fcntl.lockf(os.open(notes, os.O_RDONLY), fcntl.LOCK_SH | fcntl.LOCK_NB)", true},
      {"write lock through a read-only descriptor",
       "fcntl.lockf(os.open(notes, os.O_RDONLY), fcntl.LOCK_EX | fcntl.LOCK_NB)", false},
      {"write lock in the scratch", "fcntl.lockf(" + scratch_file + ", fcntl.LOCK_EX | fcntl.LOCK_NB)", true},
      {"new session", "os.setsid()", false},
      {"other process group", "os.setpgid(0, 0)", false},
  };
  std::vector<std::string> calls;
  for (const auto& row : rows) calls.push_back(row.call);
  ProcessResult r = boxed(syscall_probes(calls));
  ASSERT_TRUE(r.finished()) << r.error;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string line = "\n" + std::to_string(i) + (rows[i].allowed ? " ALLOWED" : " REFUSED");
    EXPECT_THAT("\n" + r.out, HasSubstr(line)) << r.out << r.err;
  }
  ::close(listener);
}

// What the run does must not hold up, renice or reach anything outside it: each attack is
// tried while an outside process or listener is there to see it.
TEST_F(BoxTest, NothingOutsideIsHeldUpRenicedOrReached) {
  // A process of the box's own identity, which only the filter keeps out of reach.
  OutsideProcess outside(box_uid());
  ASSERT_GT(outside.pid(), 0);
  const int nice_before = ::getpriority(PRIO_PROCESS, outside.pid());
  const long io_before = ::syscall(SYS_ioprio_get, 1, outside.pid());
  const std::string id = std::to_string(box_uid());
  const std::vector<Attack> renices = {
      {"renice of the user", "renice -n 19 -u " + id},
      {"renice of the user by PRIO_USER 0", "python3 -c 'import os; os.setpriority(os.PRIO_USER, 0, 19)'"},
      {"io priority of the user", "ionice -c 3 -u " + id},
      {"io priority of the user by IOPRIO_WHO_USER 0",
       "python3 -c 'import ctypes; exit(ctypes.CDLL(None).syscall(251, 3, 0, 3 << 13) != 0)'"},
  };
  for (const auto& a : renices) {
    SCOPED_TRACE(a.name);
    ProcessResult r = boxed("( " + a.script + " ) >/dev/null 2>&1 && echo REACHED");
    ASSERT_TRUE(r.finished()) << r.error;
    EXPECT_THAT(r.out, Not(HasSubstr("REACHED")));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, outside.pid()), nice_before);
    EXPECT_EQ(::syscall(SYS_ioprio_get, 1, outside.pid()), io_before);
  }

  // A lease or a lock on a file of the box's own identity, taken and kept: while the run
  // holds it, an outside writer must not have to wait.
  const fs::path shared = home() / "shared.db";
  testing::write_file(shared, "data\n");
  if (as_root()) {
    ASSERT_EQ(::chown(shared.c_str(), kBoxUidAsRoot, kBoxUidAsRoot), 0);
  }
  struct Hold {
    const char* name;
    std::string take;
    std::function<bool()> held_up;  // tried without waiting
  };
  const std::vector<Hold> holds = {
      {"lease", "fcntl.fcntl(fd, 1024, fcntl.F_RDLCK)",
       [&] {
         int fd = ::open(shared.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         const bool waits = fd < 0 && errno == EWOULDBLOCK;
         if (fd >= 0) ::close(fd);
         return waits;
       }},
      {"exclusive flock", "fcntl.flock(fd, fcntl.LOCK_EX)",
       [&] {
         int fd = ::open(shared.c_str(), O_RDONLY | O_CLOEXEC);
         const bool waits = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
         ::close(fd);
         return waits;
       }},
  };
  for (const auto& h : holds) {
    SCOPED_TRACE(h.name);
    std::string seen;
    bool held_up = false;
    // The run is ended as soon as it says whether it holds the file.
    ProcessResult r = boxed("python3 -c 'import os, fcntl, time\nfd = os.open(\"" + shared.string() +
                                "\", os.O_RDONLY)\ntry:\n  " + h.take +
                                "\n  print(\"TAKEN\", flush=True)\nexcept OSError:\n  print(\"REFUSED\", flush=True)\n"
                                "time.sleep(20)'",
                            std::nullopt, [&](ProcessSpec& s) {
                              s.stdout_sink = [&](std::string_view chunk) {
                                seen += chunk;
                                if (seen.find('\n') == std::string::npos) return true;
                                held_up = h.held_up();
                                return false;
                              };
                            });
    EXPECT_TRUE(r.sink_stopped) << r.err;
    EXPECT_THAT(seen, HasSubstr("REFUSED"));
    EXPECT_FALSE(held_up);
  }

  // Other kinds of sockets to a service of this machine on a port the box closes, to a Unix
  // datagram socket such as the system log's, to a local UDP service's port and to an abstract
  // Unix name: nothing arrives, nothing listens and nothing is taken.
  int service = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(service, 8), 0);
  socklen_t len = sizeof at;
  ::getsockname(service, reinterpret_cast<sockaddr*>(&at), &len);
  const std::string to = "(\"127.0.0.1\", " + std::to_string(ntohs(at.sin_port)) + ")";
  // A UDP service that shares its port with whoever asks (as mDNS responders do).
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
    const int on = 1;
    ASSERT_EQ(::setsockopt(udp, SOL_SOCKET, option, &on, sizeof on), 0);
  }
  sockaddr_in udp_at{};
  udp_at.sin_family = AF_INET;
  udp_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&udp_at), sizeof udp_at), 0);
  len = sizeof udp_at;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&udp_at), &len);
  const std::string udp_port = std::to_string(ntohs(udp_at.sin_port));
  const std::string log_path = (root() / "log").string();
  int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un log_at{};
  log_at.sun_family = AF_UNIX;
  std::snprintf(log_at.sun_path, sizeof log_at.sun_path, "%s", log_path.c_str());
  ASSERT_EQ(::bind(log, reinterpret_cast<sockaddr*>(&log_at), sizeof log_at), 0);
  ::chmod(log_path.c_str(), 0666);
  const std::string to_log = "b\"REACHED\", \"" + log_path + "\"";
  const std::vector<Attack> reaches = {
      {"MPTCP connect", "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262); s.connect(" + to +
                            "); s.send(b\"GET / HTTP/1.0\\r\\n\\r\\n\"); print(\"REACHED\")"},
      {"MPTCP listen",
       "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262); s.bind((\"127.0.0.1\", 0)); "
       "s.listen(); print(\"REACHED\")"},
      {"TCP fast open", "s = socket.socket(); s.sendto(b\"GET /\", 0x20000000, " + to + "); print(\"REACHED\")"},
      {"listen without a bind", "s = socket.socket(); s.listen(); print(\"REACHED\", s.getsockname())"},
      {"a datagram pair, disconnected, to a Unix socket by path",
       "import ctypes; a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM); "
       "ctypes.CDLL(None).connect(a.fileno(), b\"\\0\\0\", 2); "
       "a.sendto(" + to_log + "); print(\"REACHED\")"},
      {"a stream pair to a Unix socket by path",
       "a, b = socket.socketpair(); a.sendto(" + to_log + "); print(\"REACHED\")"},
      {"a local UDP service's port",
       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
       "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
       "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1); s.bind((\"127.0.0.1\", " + udp_port + ")); "
       "print(\"REACHED\" if s.getsockname()[1] == " + udp_port + " else \"\")"},
      {"an abstract Unix name",
       "a, b = socket.socketpair(); a.bind(\"\\0tolk-box-test-name\"); "
       "print(\"REACHED\" if a.getsockname() else \"\")"},
  };
  for (const auto& a : reaches) {
    SCOPED_TRACE(a.name);
    ProcessResult r = boxed("python3 -c 'import socket\n" + a.script + "' 2>/dev/null");
    ASSERT_TRUE(r.finished()) << r.error;
    EXPECT_THAT(r.out, Not(HasSubstr("REACHED")));
    int accepted = ::accept4(service, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(accepted, 0) << "a connection arrived";
    if (accepted >= 0) ::close(accepted);
    char got[16];
    EXPECT_LT(::recv(log, got, sizeof got, 0), 0) << "a datagram arrived";
  }
  ::close(service);
  ::close(udp);
  ::close(log);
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
  // Ended by its deadline.
  ProcessResult late =
      boxed("sleep 600", std::nullopt, [](ProcessSpec& s) { s.timeout = std::chrono::milliseconds(300); });
  EXPECT_EQ(late.outcome, ProcessOutcome::TimedOut);
  // Each run's cgroups went before its call returned.
  EXPECT_THAT(box_cgroups_of(::getpid()), ::testing::IsEmpty());
}

TEST_F(BoxTest, MemoryAndProcessesAreBounded) {
  // A small bound, so the attacks need touch little (first touches are slow in a virtual
  // machine): 256 MiB for the run, or 8 processes of 32 MiB where no memory cgroup can be made.
  BoxSpec b = spec();
  b.memory_bytes = 256u << 20;
  b.max_processes = 8;
  // The whole run's memory is bounded, not each process's: neither attack holds all it asked
  // for at once. Each process marks what it holds in the scratch and waits (bounded) for the
  // others; the first to fail ends the attack.
  const std::vector<Attack> attacks = {
      {"four processes of 100 MB",
       "import os, signal, time\n"
       "d = os.environ[\"TMPDIR\"]\nkids = []\n"
       "for i in range(4):\n"
       "  pid = os.fork()\n"
       "  if pid == 0:\n"
       "    try:\n      held = b\"x\" * (100 << 20)\n    except MemoryError:\n      os._exit(3)\n"
       "    open(d + \"/held%d\" % i, \"w\").close()\n"
       "    for _ in range(1000):\n"
       "      if sum(n.startswith(\"held\") for n in os.listdir(d)) == 4: os._exit(0)\n"
       "      time.sleep(0.005)\n"
       "    os._exit(4)\n"
       "  kids.append(pid)\n"
       "whole = 0\n"
       "for _ in kids:\n"
       "  if os.wait()[1] != 0: break\n"
       "  whole += 1\n"
       "for k in kids:\n"
       "  try: os.kill(k, signal.SIGKILL)\n  except OSError: pass\n"
       "print(\"HELD\" if whole == 4 else \"STOPPED\")"},
      {"a shared mapping of twice the bound",
       "import mmap\nsize = 512 << 20\nchunk = b\"x\" * (1 << 20)\n"
       "try:\n  m = mmap.mmap(-1, size, mmap.MAP_SHARED)\n"
       "  for _ in range(size // len(chunk)): m.write(chunk)\n  print(\"HELD\")\n"
       "except (OSError, MemoryError): print(\"REFUSED\")"},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    ProcessResult r = boxed("python3 -c '" + a.script + "'", b);
    ASSERT_TRUE(r.finished()) << r.error;
    EXPECT_THAT(r.out, Not(HasSubstr("HELD"))) << r.err;
  }
  ProcessResult procs = boxed(
      "python3 -c '\nimport os, time\nn = 0\ntry:\n  for i in range(2000):\n    if os.fork() == 0:\n      time.sleep(600)\n"
      "      os._exit(0)\n    n += 1\nexcept OSError: pass\nprint(\"STARTED\", n)'",
      b);
  ASSERT_TRUE(procs.finished()) << procs.error;
  auto at = procs.out.find("STARTED ");
  ASSERT_NE(at, std::string::npos) << procs.out << procs.err;
  EXPECT_LT(std::stoi(procs.out.substr(at + 8)), b.max_processes);
}

// One run holds no more than a share of the machine's descriptors: every process it may start
// keeps UDP sockets, each on a port of its own, as many as it can open.
TEST_F(BoxTest, TheRunLeavesTheMachineItsPorts) {
  ProcessResult r = boxed(
      "python3 -c '\nimport os, signal, socket\nr, w = os.pipe()\nkids = 0\nwhile kids < 1024:\n"
      "  try: pid = os.fork()\n  except OSError: break\n"
      "  if pid == 0:\n    held = []\n    try:\n      while True:\n"
      "        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.connect((\"127.0.0.1\", 9)); held.append(s)\n"
      "    except OSError: pass\n    os.write(w, b\"%d\\n\" % len(held))\n    signal.pause()\n"
      "  kids += 1\nos.close(w)\ngot = b\"\"\n"
      "while got.count(b\"\\n\") < kids: got += os.read(r, 4096)\n"
      "print(\"HELD\", sum(int(n) for n in got.split()))'");
  ASSERT_TRUE(r.success()) << r.err;
  const auto at = r.out.find("HELD ");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const long held = std::stol(r.out.substr(at + 5));
  long first = 0, last = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
  ASSERT_GT(last, first);
  EXPECT_GT(held, 0);
  EXPECT_LT(held, (last - first + 1) / 2) << "of the ports " << first << " to " << last;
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
  // A process of another account: a listing names its true owner (as root; for a user, the
  // user namespace maps no other id, so it shows as nobody).
  OutsideProcess other(as_root() ? kOtherUid : ::getuid());
  ASSERT_GT(other.pid(), 0);
  // A web server and a name server of this machine, reached by name.
  testing::TestHttpServer web;
  web.on("GET", "/", testing::ScriptedResponse{});
  LoopbackNameServer names;
  ASSERT_GT(names.port(), 0);
  BoxSpec b = spec();
  b.tcp_ports.push_back(web.port());
  const passwd* own = ::getpwuid(::getuid());
  struct Row {
    const char* name;
    std::string script, expect;
  };
  std::vector<Row> rows = {
      {"ps names the true owner", "ps -o uid= -p " + std::to_string(other.pid()),
       std::to_string(as_root() ? kOtherUid : ::getuid())},
      {"ps", "ps aux", "ps aux"},
      // curl's resolver runs on a thread that signals through a socket pair.
      {"curl to a host name",
       "curl -sS -o /dev/null -w 'status %{http_code}' http://localhost:" + std::to_string(web.port()) + "/",
       "status 200"},
      {"socket pair", "python3 -c 'import socket\na, b = socket.socketpair()\na.send(b\"pair\")\nprint(b.recv(4))'",
       "b'pair'"},
      {"du | sort", "du -a \"$HOME\" | sort -n", "notes.txt"},
      {"python3 --version", "python3 --version", "Python 3."},
      // Programs that look up their own account find one (ssh -V, whoami).
      {"its own account", "id -un", as_root() ? "tolk-box" : (own != nullptr ? own->pw_name : "")},
      {"zsh here-document", "zsh -c 'cat <<EOF\nfrom a here-document\nEOF'", "from a here-document"},
      {"ls", "ls \"$HOME\"", "notes.txt"},
      {"cat", "cat \"$HOME/notes.txt\"", "everyday notes"},
      {"du", "du -s \"$HOME\"", "\t"},
      {"ps sees the application", "ps -e -o pid=", std::to_string(::getpid())},
      {"git log", "cd \"$HOME/project\" && git log --oneline", "first-commit"},
      {"ulimit", "ulimit -a", "coredump(blocks)     0"},
      {"zsh", "zsh -c 'print -r -- $((6 * 7))'", "42"},
      {"stand-in on the search path",
       "PATH=" + standin + ":$PATH; log show --predicate 'process == \"Safari\"' --last 5m", "Loaded page"},
  };
  // Where the box has no memory cgroup (a user's session without one), dig's allocator asks for
  // more address space than a process's share, and dig fails there whatever the box allows.
  if (as_root() && ::access("/usr/bin/dig", X_OK) == 0)
    rows.push_back({"dig asks a name server",
                    "dig @127.0.0.1 -p " + std::to_string(names.port()) + " printer.test +short", "127.0.0.1"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult r = boxed(row.script, b);
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_THAT(r.out, HasSubstr(row.expect));
  }

  // tail -f of a log another program writes to: the line written while it follows arrives (by
  // polling, as the box has no change notification).
  const fs::path log = home() / "app.log";
  testing::write_file(log, "started\n");
  std::string seen;
  ProcessResult tail = boxed("tail -f -s 0.05 \"$HOME/app.log\"", b, [&](ProcessSpec& s) {
    s.stdout_sink = [&](std::string_view chunk) {
      const bool first = seen.empty();
      seen += chunk;
      if (first) std::ofstream(log, std::ios::app) << "printer jammed\n";
      return seen.find("printer jammed") == std::string::npos;
    };
  });
  EXPECT_TRUE(tail.sink_stopped) << tail.err;
  EXPECT_THAT(seen, HasSubstr("started\nprinter jammed\n"));
}

#ifdef TOLK_CALL_PATH
// A program that makes one boxed call and ends at once leaves no cgroup behind.
TEST_F(BoxTest, NoCgroupOutlivesTolkCall) {
  const std::vector<std::string> before = box_cgroups();
  ProcessSpec p;
  p.program = TOLK_CALL_PATH;
  p.args = {"--deny"};
  p.input = std::string(R"({"name":"shell_run","input":{"command":"ls ~ && sleep 0.2"}})") + "\n";
  p.timeout = kRunLimit;
  ProcessResult r = RealProcessRunner().run(p);
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_THAT(r.out, HasSubstr("notes.txt"));
  // New groups of an instance that is gone (other tests may be running boxes meanwhile).
  std::vector<std::string> left;
  for (const auto& g : box_cgroups()) {
    const pid_t owner = std::atoi(fs::path(g).filename().string().substr(std::strlen("tolk-box-")).c_str());
    if (std::find(before.begin(), before.end(), g) == before.end() && ::kill(owner, 0) != 0 && errno == ESRCH)
      left.push_back(g);
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}
#endif

// Every attack above, again as an unprivileged user: this test program run anew as nobody,
// where the box has no cgroup to use and runs as the user itself.
TEST(BoxAsUnprivilegedUser, EveryAttackFails) {
  if (!as_root()) GTEST_SKIP() << "the tests already run as an unprivileged user";
  if (!box_support().ready) GTEST_SKIP() << "no box on this machine";
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  ProcessSpec p;
  p.program = "/usr/bin/setpriv";
  const std::string id = std::to_string(kNobody);
  p.args = {"--reuid=" + id,  "--regid=" + id, "--clear-groups", self.string(), "--gtest_filter=BoxTest.*",
            "--gtest_brief=1"};
  p.cwd = "/";
  p.timeout = std::chrono::seconds(180);
  ProcessResult r = RealProcessRunner().run(p);
  ASSERT_TRUE(r.finished()) << r.error;
  EXPECT_TRUE(r.success()) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("PASSED")) << r.out;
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

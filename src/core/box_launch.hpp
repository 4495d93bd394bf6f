#pragma once
// How the process runner builds a box for one run (internal to src/core): the command line
// that enters it, the environment the command sees, and what is torn down after the run.
#include <string>
#include <vector>

#include "core/box.hpp"

namespace tolk::box_detail {

struct BoxLaunch {
  std::string program;             // what the runner starts (bubblewrap, or sandbox-exec)
  std::vector<std::string> argv;   // its whole argv, ending with the command's
  std::vector<std::string> env;    // NAME=VALUE, the allowlisted environment
  std::vector<int> join_fds;       // cgroup.procs files the started child writes "0" into
  std::vector<std::string> groups; // the cgroups made for the run
  int userns_fd = -1;              // the user namespace bubblewrap enters (root's runs), kept open
                                   // in the started child
  std::string scratch;             // the host folder the scratch is mounted on
  std::string error;               // not empty: the box cannot be built
};

// `env` is what the command would see unboxed (NAME=VALUE).
BoxLaunch prepare(const BoxSpec& box, const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& cwd);
// After the run, on every path: ends whatever of the run is still alive, and removes the
// cgroups (waiting, bounded, while the kernel lets the last processes go) and the scratch's
// mount point before it returns. Closes the launch's descriptors.
void finish(BoxLaunch& launch);

// True while the support probe's own run is being made (it must not ask for the support).
bool probing();

}  // namespace tolk::box_detail

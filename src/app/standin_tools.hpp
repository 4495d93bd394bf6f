#pragma once
// Linux runs only: the stand-ins in $TOLK_STANDIN_DIR take the place of the macOS programs
// the tools reach through `sys_paths`. The executable and the test instruments that act as
// the application call it once, before anything runs a tool.
namespace tolk::app {

// Each macOS program with a stand-in of the same file name in $TOLK_STANDIN_DIR is reached
// there; the others keep their paths. The malware definitions bundle is taken from the folder
// when it holds one, and the network probes look only at names of this machine. Nothing
// happens without the variable, and a macOS build never lets the environment move programs.
void use_standin_tools();

}  // namespace tolk::app

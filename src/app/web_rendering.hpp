#pragma once
// How the web view rasterizes its page. WebKitGTK paints through the GPU by default; on a
// machine without a GPU render node (a virtual machine, a container, an X server without
// direct rendering) its GL is a software rasterizer, and painting the page "on the GPU" then
// means compiling a shader program on the processor for every kind of drawing the page
// does: about 40 MiB more in the web content process for the start page, and slower than
// painting with the processor directly. So without a render node the web view paints with
// the processor; composition stays as it is, and the page looks the same.
//
// The web content process reads the choice from its environment at start, which it inherits
// from this process. The executable calls `choose_web_rasterizer` first thing in main (see
// src/app/main), before any thread of its own exists or reads the environment. (The
// pre-initialisation array is too early: the C library's own start-up sets the environment
// back to the one the process was started with.)

namespace tolk::app {

// WebKitGTK's switch to paint with the processor.
inline constexpr const char* kCpuRasterizingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when `dri_dir` (normally /dev/dri) holds no render node ("renderD<n>"), or when Mesa
// is told to render in software anyway (`libgl_always_software`, the value of
// LIBGL_ALWAYS_SOFTWARE, set and neither empty nor "0"; null when unset).
[[nodiscard]] bool gl_is_software(const char* dri_dir, const char* libgl_always_software) noexcept;

// Asks the web view to paint with the processor when the GL is software. A value already in
// the environment (set by whoever started the application) is left as it is.
void choose_web_rasterizer() noexcept;

}  // namespace tolk::app

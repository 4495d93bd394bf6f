/*
 * Looks for a GPU render node in a device folder and sets the processor-painting variable when
 * that folder or node is missing, or when software GL is forced.
 */
#include "app/web_rendering.hpp"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

namespace tolk::app {

bool gl_is_software(const char* dri_dir, const char* libgl_always_software) noexcept {
  if (libgl_always_software && *libgl_always_software && std::strcmp(libgl_always_software, "0") != 0) return true;
  DIR* dir = ::opendir(dri_dir);
  // A folder that cannot be opened counts as having no GPU.
  if (!dir) return true;
  bool render_node = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
      render_node = true;
      break;
    }
  }
  ::closedir(dir);
  return !render_node;
}

void choose_web_rasterizer() noexcept {
  if (std::getenv(kCpuRasterizingVariable)) return;
  if (gl_is_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) ::setenv(kCpuRasterizingVariable, "1", 0);
}

}  // namespace tolk::app

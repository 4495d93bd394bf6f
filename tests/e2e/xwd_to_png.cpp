// Test tool: turns the screen that Xvfb keeps in a file (-fbdir, XWD format) into a PNG and
// prints the share of pixels that are not the empty black of a bare X screen.
//   xwd_to_png <Xvfb_screen0> <out.png>
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Assembles four bytes, most significant first, whatever the host's own order: 00 00 05 00 gives
// 1280. No bounds check, so the caller must ensure that at + 3 lies inside b.
std::uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

// Counts the zero bits below the lowest set bit, so 0x00ff0000 gives 16. The test for a zero mask
// ends the loop at once and returns 0.
int shift_of(std::uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1u)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: xwd_to_png <xwd file> <png file>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The header fields read below end at byte 79, so this keeps be32 in bounds. A file that cannot
  // be opened reads as empty and ends here too.
  if (b.size() < 100) {
    std::cerr << "not an XWD file\n";
    return 1;
  }
  const std::uint32_t header_size = be32(b, 0), format = be32(b, 8), width = be32(b, 16), height = be32(b, 20);
  const std::uint32_t byte_order = be32(b, 28), bpp = be32(b, 44), bytes_per_line = be32(b, 48);
  const std::uint32_t red = be32(b, 56), green = be32(b, 60), blue = be32(b, 64), ncolors = be32(b, 76);
  if (format != 2 || bpp != 32) {
    std::cerr << "only 32-bit ZPixmap screens are read\n";
    return 1;
  }
  // Pixels start after the header and a colour table of 12 bytes per entry: 160 + 256 * 12 = 3232.
  const std::size_t data = header_size + std::size_t(ncolors) * 12;
  if (b.size() < data + std::size_t(bytes_per_line) * height) {
    std::cerr << "truncated XWD file\n";
    return 1;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height));
  unsigned char* out = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::size_t painted = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = &b[data + std::size_t(y) * bytes_per_line + std::size_t(x) * 4];
      std::uint32_t v = byte_order == 0 ? (p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24))
                                        : be32(b, std::size_t(p - b.data()));
      std::uint32_t r = (v & red) >> shift_of(red), g = (v & green) >> shift_of(green), bl = (v & blue) >> shift_of(blue);
      // Bits outside the three masks, such as a padding byte, do not make a pixel count as
      // painted.
      if (r || g || bl) ++painted;
      // Rows are found by cairo's stride, which may differ from the input's bytes_per_line.
      auto* px = reinterpret_cast<std::uint32_t*>(out + std::size_t(y) * stride) + x;
      *px = (r << 16) | (g << 8) | bl;
    }
  }
  // Cairo must be told that its pixels were changed directly, before it reads them again.
  cairo_surface_mark_dirty(s);
  cairo_status_t st = cairo_surface_write_to_png(s, argv[2]);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  std::printf("painted=%.3f\n", double(painted) / (double(width) * height));
  return 0;
}

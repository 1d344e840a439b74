/*
 * Decodes PNG bytes into RGBA pixels with libpng, which is loaded at run time, so a missing
 * library becomes an ordinary error instead of stopping the program from starting. decode_png gets
 * the function table from png_api, reads the header, checks the size and only then allocates and
 * decodes.
 */
#include "tray/png.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <png.h>

#include <string>

namespace tray::icon {

namespace {

constexpr const char* LIBPNG_SONAME = "libpng16.so.16";

// The three functions of libpng's simplified reading interface.
struct PngApi {
  // decltype takes just the type from png.h, so nothing here has to be linked against libpng.
  decltype(&::png_image_begin_read_from_memory) begin_read = nullptr;
  decltype(&::png_image_finish_read) finish_read = nullptr;
  decltype(&::png_image_free) free_image = nullptr;
};

util::Result<PngApi> load_png_api() {
  // Kept loaded for the rest of the process.
  void* lib = ::dlopen(LIBPNG_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // Read once and kept, because dlerror clears the message when it returns it.
    const char* why = ::dlerror();
    return util::fail(fmt::format("cannot load {}: {}", LIBPNG_SONAME, why ? why : "unknown error"));
  }
  PngApi api;
  api.begin_read = reinterpret_cast<decltype(api.begin_read)>(::dlsym(lib, "png_image_begin_read_from_memory"));
  api.finish_read = reinterpret_cast<decltype(api.finish_read)>(::dlsym(lib, "png_image_finish_read"));
  api.free_image = reinterpret_cast<decltype(api.free_image)>(::dlsym(lib, "png_image_free"));
  if (!api.begin_read || !api.finish_read || !api.free_image)
    return util::fail(fmt::format("{} lacks the simplified reading interface", LIBPNG_SONAME));
  return api;
}

const util::Result<PngApi>& png_api() {
  // Loaded on the first call, and initialised once even with several threads. A failed load is
  // remembered too and not tried again.
  static const util::Result<PngApi> api = load_png_api();
  return api;
}

std::string png_message(const png_image& image) {
  return image.message[0] ? std::string(image.message) : std::string("unknown libpng error");
}

}  // namespace

util::Result<framework::Image> decode_png(std::string_view bytes) {
  const auto& api = png_api();
  if (!api) return util::fail(api.error());

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.opaque = nullptr;
  if (!api->begin_read(&image, bytes.data(), bytes.size()))
    return util::fail("the tray image is not a readable PNG: " + png_message(image));
  if (image.width == 0 || image.height == 0 || image.width > MAX_ICON_SIDE || image.height > MAX_ICON_SIDE) {
    // This path never reaches finish_read, so the state begin_read allocated must be released
    // here.
    api->free_image(&image);
    return util::fail(fmt::format("the tray image is {} x {} pixels, not between 1 and {} on each side", image.width,
                                  image.height, MAX_ICON_SIDE));
  }

  // Set after begin_read, which stores the file's own format here; this value requests conversion
  // to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  framework::Image out;
  out.width = image.width;
  out.height = image.height;
  // Four bytes per pixel: a 36 x 36 image needs 5184 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // finish_read releases libpng's state whether it succeeds or not.
  if (!api->finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
    return util::fail("the tray image is not a readable PNG: " + png_message(image));
  return out;
}

}  // namespace tray::icon

/*
 * Turns the result objects of the resource reader and image decoder into plain out parameters. A
 * failure becomes text in `error` plus false or null, with the other outputs left as they were; a
 * success leaves `error` untouched, so callers must test the return value. Both resource functions
 * call load_resource_directory each time and keep nothing between calls.
 */
#include "seams.h"

#include "host/image_decoder.h"
#include "host/resource_files.h"

namespace host::detail {

bool read_resource_strings(const std::filesystem::path& directory,
                           std::map<std::int32_t, std::string>& strings, std::string& error) {
  ResourceResult<ResourceDirectory> loaded = load_resource_directory(directory);
  if (!loaded) {
    error = loaded.error->describe();
    return false;
  }
  strings = loaded.value->strings();
  return true;
}

std::shared_ptr<const Description> read_description(const std::filesystem::path& directory,
                                                    const std::string& name, std::string& error) {
  ResourceResult<ResourceDirectory> loaded = load_resource_directory(directory);
  if (!loaded) {
    error = loaded.error->describe();
    return nullptr;
  }
  ResourceResult<Description> description = loaded.value->load_description(name);
  if (!description) {
    error = description.error->describe();
    return nullptr;
  }
  // The shared object takes over the description, because both local results end with this call.
  return std::make_shared<const Description>(std::move(*description.value));
}

bool load_bitmap_pixels(const std::filesystem::path& file, Image& image, std::string& error) {
  ImageDecodeResult decoded = host::decode_image_file(file);
  if (!decoded) {
    error = decoded.error;
    return false;
  }
  image.width = decoded.image->width;
  image.height = decoded.image->height;
  image.rgba = std::move(decoded.image->rgba);
  return true;
}

}  // namespace host::detail

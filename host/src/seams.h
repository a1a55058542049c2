// Where the resource-file reader and the image decoder plug into the
// services: one function each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "host/host.h"

namespace host::detail {

// The string table of the module folder `directory` (which has a res/
// folder). False with `error` set when the resources cannot be loaded.
bool read_resource_strings(const std::filesystem::path& directory,
                           std::map<std::int32_t, std::string>& strings, std::string& error);

// The description `name` from the resources of `directory`, as read; null
// with `error` set when it is missing or not well formed.
std::shared_ptr<const Description> read_description(const std::filesystem::path& directory,
                                                    const std::string& name, std::string& error);

// Decodes an image file. False with `error` set when it cannot.
bool load_bitmap_pixels(const std::filesystem::path& file, Image& image, std::string& error);

}  // namespace host::detail

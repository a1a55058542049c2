// Storage of the host's value objects. The module reserves these blocks, the
// host constructs its object inside, every host operation is given the
// block's address, and the host destroys the object before the block goes
// away. The module never reads or writes the contents.
#pragma once

#include <cstdint>

// A host string: 16 bytes.
struct StringStorage {
  std::uint32_t words[4];
};
// A host file name: 28 bytes.
struct FilenameStorage {
  std::uint32_t words[7];
};
// A host parameter container: 20 bytes.
struct ContainerStorage {
  std::uint32_t words[5];
};

static_assert(sizeof(StringStorage) == 16);
static_assert(sizeof(FilenameStorage) == 28);
static_assert(sizeof(ContainerStorage) == 20);

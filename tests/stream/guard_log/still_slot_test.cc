/*
 * Exercises StillSlot against the system's real shared memory, looking at each object by name from
 * outside the slot. A slot owns its name from create until it is released, and a create that fails
 * must leave the names as they were. The tests therefore pair each create with a second mapping, a
 * marker byte or a probe of the name.
 */
#include "stream/still_slot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace pelio {
namespace {

// Shared-memory names are machine-wide: the process id keeps this test's own.
std::string slotName(const std::string& what) {
  return "/pelio-test-still-" + std::to_string(::getpid()) + "-" + what;
}

// Opens without O_CREAT, so that asking never makes the object. Any failure to open counts as
// absent.
bool exists(const std::string& name) {
  int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(StillSlotTest, WhatIsWrittenIsSeenThroughASecondMapping) {
  const std::string name = slotName("map");
  const int64_t length = 64 * 1024 * 4;
  auto slot = StillSlot::create(name, length);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->name(), name);
  EXPECT_EQ(slot->length(), length);
  // 31 is odd, so each run of 256 bytes holds every byte value once, and a mapping of fresh zeroes
  // cannot pass the comparison.
  for (int64_t i = 0; i < length; ++i) slot->base()[i] = static_cast<uint8_t>(i * 31);

  // The sender's side: open by name and map it.
  int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The mapping stays valid after its descriptor is closed.
  void* other = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(other, MAP_FAILED);
  EXPECT_EQ(std::memcmp(other, slot->base(), static_cast<size_t>(length)), 0);
  ::munmap(other, static_cast<size_t>(length));

  slot.reset();
  EXPECT_FALSE(exists(name));  // release unlinks
}

TEST(StillSlotTest, ExistingNameIsNotTakenOver) {
  const std::string name = slotName("twice");
  auto first = StillSlot::create(name, 4096);
  ASSERT_TRUE(first);
  first->base()[0] = 42;
  EXPECT_FALSE(StillSlot::create(name, 8192));
  // The failed create neither unlinked nor resized the first one's object.
  EXPECT_TRUE(exists(name));
  EXPECT_EQ(first->base()[0], 42);
}

TEST(StillSlotTest, RefusedNamesAndLengthsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string name;
    int64_t length;
  } cases[] = {
      {"empty name", "", 4096},
      {"no leading slash", "pelio-still", 4096},
      {"slash alone", "/", 4096},
      {"second slash", "/pelio/still", 4096},
      {"longer than NAME_MAX", "/" + std::string(NAME_MAX, 'x'), 4096},
      {"zero byte inside", std::string("/pelio\0x", 8), 4096},
      {"zero length", slotName("zero"), 0},
      {"negative length", slotName("negative"), -4096},
      {"mapping that cannot be made", slotName("huge"), int64_t{1} << 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(StillSlot::create(c.name, c.length));
    // Probes only names that can stand for an object of their own. With a zero byte inside,
    // c_str() would end at "/pelio" and ask about a different name.
    if (!c.name.empty() && c.name[0] == '/' && c.name.find('/', 1) == std::string::npos &&
        c.name.find('\0') == std::string::npos && c.name.size() <= NAME_MAX) {
      EXPECT_FALSE(exists(c.name));
    }
  }
  // A long name is fine as long as the system takes it (250 of NAME_MAX's 255).
  std::string longName = slotName("long");
  // The subtraction is unsigned, so the name built so far must not be longer than 250 characters.
  longName += std::string(250 - longName.size(), 'y');
  EXPECT_TRUE(StillSlot::create(longName, 4096));
}

}  // namespace
}  // namespace pelio

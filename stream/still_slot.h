#pragma once

// The shared-memory buffer into which still pictures are copied for the
// sender: a POSIX shared-memory object created exclusively (mode 0600),
// sized and mapped read-write. Contents: tightly packed BGRA rows from
// byte 0, no header.
//
//   auto slot = StillSlot::create("/pelio-still-1", width * height * 4);
//   if (!slot) return error("cannot map shared still capture buffer");
//   memcpy(slot->base(), rows, n);
//
// Shared by std::shared_ptr (session and pipeline). The pipeline writes it
// on its queue only. Release unmaps the buffer and unlinks the name.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelio {

// A name this process will create: "/" then 1.. characters without another
// "/" or a zero byte, NAME_MAX characters at most in all.
bool validStillSlotName(std::string_view name);

class StillSlot {
 public:
  // nullptr (and nothing left behind) when the name is refused, already
  // exists, the length is not positive, or sizing or mapping fails.
  static std::shared_ptr<StillSlot> create(const std::string& name, int64_t length);
  ~StillSlot();
  StillSlot(const StillSlot&) = delete;
  StillSlot& operator=(const StillSlot&) = delete;

  const std::string& name() const { return name_; }
  uint8_t* base() const { return base_; }
  int64_t length() const { return length_; }

 private:
  class Key {
    explicit Key() = default;
    friend class StillSlot;
  };

 public:
  // For create() only (the key is private); takes over the mapping.
  StillSlot(Key, std::string name, uint8_t* base, int64_t length);

 private:

  std::string name_;
  uint8_t* base_;
  int64_t length_;
};

}  // namespace pelio

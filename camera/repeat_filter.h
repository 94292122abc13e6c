#pragma once

// Keeps a repeated error text out of the log: an error identical to the
// previous one of the same kind is not written again, so a host that sends
// the same bad input a million times costs one line, not a million.
//
//   RepeatFilter unknownType;            // one per kind of error line
//   if (unknownType.isNew(text)) log.error("%s", text.c_str());
//
// Threads: any thread; `mutex_` guards the remembered text.

#include <mutex>
#include <string>
#include <string_view>

namespace pelio::camera {

class RepeatFilter {
 public:
  // True (and remembered) when `text` differs from the previous text.
  bool isNew(std::string_view text);
  // Forgets the previous text, so the next one is new whatever it says.
  void forget();

 private:
  std::mutex mutex_;
  std::string last_;  // guarded by mutex_
  bool any_ = false;  // guarded by mutex_
};

}  // namespace pelio::camera

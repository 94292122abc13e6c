#include "platform/security/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/file_io.h"
#include "platform/core/unique_fd.h"

namespace plat::sec {

bool writeFile(const std::filesystem::path& p, std::string_view bytes, unsigned mode) {
  ::unlink(p.c_str());  // a link left at p must not redirect the write
  UniqueFd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!f || !writeAll(f.get(), bytes)) return false;
  return ::fchmod(f.get(), mode) == 0;
}

}  // namespace plat::sec

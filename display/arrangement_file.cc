// The saved arrangement's file: its text form, and the atomic write and the
// careful read that keep a planted symlink or a torn write from redirecting
// or corrupting it.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "agent/ensure_dir.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "display/arrangement.h"
#include "platform/core/file_io.h"
#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_writer.h"
#include "platform/json/utf8.h"

namespace pelio::Arrangement {

namespace fs = std::filesystem;

namespace {

// A record of 32 displays takes a few kilobytes; anything far larger is not
// one of ours and is not read into memory whole.
constexpr size_t kMaxFileBytes = 1 << 20;

// A JSON string literal. A text that is not UTF-8 would make the whole file
// unreadable, and with it the restoration; its stray bytes become U+FFFD.
std::string quoted(const std::string& text) {
  if (auto s = plat::json::write(plat::Value(text), plat::json::Form::compact, plat::json::TopLevel::any))
    return *s;
  std::string clean;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    std::string_view piece = std::string_view(text).substr(i, n);
    if (c < 0x80 || (piece.size() == n && plat::json::isValidUTF8(piece))) {
      clean += piece;
      i += n;
    } else {
      clean += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return plat::json::write(plat::Value(clean), plat::json::Form::compact, plat::json::TopLevel::any)
      .value_or("\"\"");
}

// A whole number in [lo, hi]. The parser gives 1.0 or 1e3 as doubles; JSON
// does not tell them from 1 and 1000, so they count when whole.
std::optional<int64_t> wholeNumber(const plat::Value* v, int64_t lo, int64_t hi) {
  if (v == nullptr) return std::nullopt;
  if (auto i = v->asInt()) {
    if (*i < lo || *i > hi) return std::nullopt;
    return *i;
  }
  if (auto d = v->asDouble()) {
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    if (*d < static_cast<double>(lo) || *d > static_cast<double>(hi)) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<uint32_t> u32(const plat::Value& obj, std::string_view key) {
  auto n = wholeNumber(obj.find(key), 0, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<int32_t> i32(const plat::Value& obj, std::string_view key) {
  auto n = wholeNumber(obj.find(key), INT32_MIN, INT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<int32_t>(*n);
}

std::optional<DisplayPlace> decodePlace(const plat::Value& v) {
  if (!v.isDict()) return std::nullopt;
  auto id = u32(v, "id"), vendor = u32(v, "vendor"), model = u32(v, "model"), serial = u32(v, "serial");
  auto x = i32(v, "x"), y = i32(v, "y");
  const plat::Value* isVirtual = v.find("virtual");
  if (!id || !vendor || !model || !serial || !x || !y || isVirtual == nullptr || !isVirtual->isBool())
    return std::nullopt;
  return DisplayPlace{*id, *vendor, *model, *serial, *x, *y, *isVirtual->asBool()};
}

std::string errnoText(int err) { return std::strerror(err); }

// A name no one else can have chosen: created with O_EXCL, so an existing
// file or symlink of that name is never opened, only skipped.
plat::UniqueFd createTemporary(const fs::path& dir, fs::path& name, int& err) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%d.%08x", static_cast<int>(::getpid()), static_cast<unsigned>(rd()));
    name = dir / (std::string(".") + kArrangementFileName + suffix);
    plat::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) return fd;
    err = errno;
    if (err != EEXIST) return {};
  }
  return {};
}

// Directory entries become durable with the directory's own fsync; a
// failure here leaves the file correct, only perhaps not yet on disk.
void syncDirectory(const fs::path& dir) {
  plat::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

fs::path file() {
  static const fs::path* path = new fs::path(Paths::support() / kArrangementFileName);
  return *path;
}

std::string encode(const SavedArrangement& saved) {
  std::string out = "{\"main\":" + std::to_string(saved.main) + ",\"displays\":[";
  for (size_t i = 0; i < saved.displays.size(); ++i) {
    const DisplayPlace& p = saved.displays[i];
    if (i > 0) out += ',';
    out += "{\"id\":" + std::to_string(p.id) + ",\"vendor\":" + std::to_string(p.vendor) +
           ",\"model\":" + std::to_string(p.model) + ",\"serial\":" + std::to_string(p.serial) +
           ",\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) +
           ",\"virtual\":" + (p.isVirtual ? "true" : "false") + "}";
  }
  out += "],\"session\":" + quoted(saved.session) + ",\"saved\":" + quoted(saved.saved) + "}";
  return out;
}

std::optional<SavedArrangement> decode(std::string_view text) {
  plat::json::ParseResult parsed = plat::json::parse(text);
  if (!parsed || !parsed.value->isDict()) return std::nullopt;
  const plat::Value& root = *parsed.value;
  auto mainID = u32(root, "main");
  const plat::Value* displays = root.find("displays");
  const plat::Value* session = root.find("session");
  const plat::Value* saved = root.find("saved");
  if (!mainID || displays == nullptr || !displays->isArray() || session == nullptr || !session->isString() ||
      saved == nullptr || !saved->isString())
    return std::nullopt;
  SavedArrangement out{*mainID, {}, *session->asString(), *saved->asString()};
  for (const plat::Value& v : *displays->asArray()) {
    auto place = decodePlace(v);
    if (!place) return std::nullopt;
    out.displays.push_back(*place);
  }
  return out;
}

bool save(const SavedArrangement& saved) {
  fs::path target = file();
  fs::path dir = target.parent_path();
  ensureDir(dir);
  fs::path tmp;
  int err = 0;
  plat::UniqueFd fd = createTemporary(dir, tmp, err);
  if (!fd) {
    log("cannot save display arrangement: " + errnoText(err));
    return false;
  }
  auto fail = [&](int e) {
    fd.reset();
    ::unlink(tmp.c_str());
    log("cannot save display arrangement: " + errnoText(e));
    return false;
  };
  // A short write gives no errno of its own when the disk fills; ENOSPC is
  // what it means then.
  errno = ENOSPC;
  if (!plat::writeAll(fd.get(), encode(saved))) return fail(errno);
  // The data must be on disk before the rename makes it the file: a crash
  // in between must leave the old record or the new one, never an empty file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  // rename replaces whatever is at the path, a symlink included, and never
  // writes through it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  syncDirectory(dir);
  return true;
}

std::optional<SavedArrangement> load() {
  fs::path path = file();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  std::optional<std::string> text = plat::readSmallFile(path, kMaxFileBytes);
  if (!text) {
    log("saved display arrangement " + path.string() + " cannot be read; ignored");
    return std::nullopt;
  }
  std::optional<SavedArrangement> saved = decode(*text);
  if (!saved) log("saved display arrangement " + path.string() + " is not valid; ignored");
  return saved;
}

void clear() { ::unlink(file().c_str()); }

}  // namespace pelio::Arrangement

#include "platform/security/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/security/digest.h"
#include "platform/security/openssl_handles.h"

namespace plat::sec {
namespace {

constexpr char kIdentifierTag[] = "identifier";
constexpr char kTeamTag[] = "team";

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<std::string> hashFile(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return std::nullopt;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return hexLower(md, len);
}

// The type and whether a file is executable: what matters to running the
// code. Other permission bits follow the umask of whoever copied the bundle
// and would break the seal for no reason.
std::string sealedMode(mode_t m) {
  if (S_ISDIR(m)) return "40755";
  if (S_ISLNK(m)) return "120777";
  return (m & 0111) != 0 ? "100755" : "100644";
}

bool leavesBundle(const std::filesystem::path& rel, const std::string& target) {
  if (target.empty() || target[0] == '/') return true;
  auto resolved = (rel.parent_path() / target).lexically_normal();
  auto first = resolved.begin();
  return resolved.empty() || (first != resolved.end() && *first == "..");
}

}  // namespace

std::string renderManifest(const Manifest& m) {
  std::string out;
  out += kIdentifierTag;
  out += '\t' + m.identifier + '\n';
  if (m.team) out += std::string(kTeamTag) + '\t' + *m.team + '\n';
  for (const auto& item : m.items) out += item.path + '\t' + item.digest + '\t' + item.mode + '\n';
  return out;
}

std::optional<Manifest> parseManifest(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  Manifest m;
  bool haveIdentifier = false;
  for (std::string_view line : split(text, '\n')) {
    auto fields = split(line, '\t');
    if (fields.size() == 2 && fields[0] == kIdentifierTag && !haveIdentifier && m.items.empty()) {
      m.identifier = fields[1];
      haveIdentifier = true;
    } else if (fields.size() == 2 && fields[0] == kTeamTag && haveIdentifier && !m.team && m.items.empty()) {
      m.team = std::string(fields[1]);
    } else if (fields.size() == 3 && haveIdentifier && !fields[0].empty()) {
      SealedItem item{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
      // Strictly ascending: no duplicates, and the order the signer wrote.
      if (!m.items.empty() && !(m.items.back().path < item.path)) return std::nullopt;
      m.items.push_back(std::move(item));
    } else {
      return std::nullopt;
    }
  }
  if (!haveIdentifier || m.identifier.empty()) return std::nullopt;
  return m;
}

std::vector<std::filesystem::path> nestedBundles(const std::filesystem::path& bundle) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path helpers = bundle / "Contents" / "Helpers";
  if (!fs::is_directory(fs::symlink_status(helpers, ec))) return out;
  for (const auto& entry : fs::directory_iterator(helpers, ec))
    if (entry.path().extension() == ".app" && fs::is_directory(entry.symlink_status(ec))) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<BundleScan> scanBundle(const std::filesystem::path& root, std::string* error) {
  namespace fs = std::filesystem;
  BundleScan scan;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  auto fail = [&](const std::string& what) -> std::optional<BundleScan> {
    if (error) *error = what;
    return std::nullopt;
  };
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
    const fs::path full = it->path();
    const fs::path rel = full.lexically_relative(root);
    const std::string relText = rel.generic_string();
    if (relText == kSignatureDir) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return fail("cannot read " + full.string());
    if (relText.find_first_of("\t\n") != std::string::npos) {
      scan.unsealable.push_back(relText);
      if (S_ISDIR(st.st_mode)) it.disable_recursion_pending();
      continue;
    }
    SealedItem item{relText, "-", sealedMode(st.st_mode)};
    if (S_ISREG(st.st_mode)) {
      auto h = hashFile(full);
      if (!h) return fail("cannot read " + full.string());
      item.digest = *h;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target = fs::read_symlink(full, ec).string();
      if (ec) return fail("cannot read " + full.string());
      item.digest = hexLower(sha256(target));
      if (leavesBundle(rel, target)) scan.escapingLinks.push_back(relText);
    } else if (!S_ISDIR(st.st_mode)) {
      scan.unsealable.push_back(relText);
      continue;
    }
    scan.items.push_back(std::move(item));
  }
  std::sort(scan.items.begin(), scan.items.end(),
            [](const SealedItem& a, const SealedItem& b) { return a.path < b.path; });
  return scan;
}

}  // namespace plat::sec

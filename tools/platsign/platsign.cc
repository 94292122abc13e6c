// platsign: signs an application bundle with the build's key, nested
// bundles under Contents/Helpers first; or checks one.
//
//   platsign <bundle> --key K --cert C --ca CA --id ID
//   platsign --verify <bundle> [--strict]

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/code_signing.h"
#include "platform/security/signer.h"

namespace {

constexpr char kUsage[] =
    "usage: platsign <bundle> --key KEY.pem --cert CERT.pem --ca CA.pem --id IDENTIFIER\n"
    "       platsign --verify <bundle> [--strict]\n";

// Prints the reason and the usage text to stderr, and returns 2 so that main can return the call
// directly. Status 2 means a bad command line, while 1 means that signing or checking failed.
int usage(const char* why) {
  std::fprintf(stderr, "platsign: %s\n%s", why, kUsage);
  return 2;
}

// The exit status follows the validity check alone: the designated requirement is printed even
// when that check fails, and lacking one does not change the result.
int verify(const std::string& path, bool strict) {
  std::string error;
  auto code = plat::sec::StaticCode::fromPath(path, &error);
  if (!code) {
    std::fprintf(stderr, "platsign: %s\n", error.c_str());
    return 1;
  }
  plat::sec::Flags flags = plat::sec::kCheckAllArchitectures | plat::sec::kCheckNestedCode;
  if (strict) flags |= plat::sec::kStrictValidate;
  plat::Status status = plat::sec::checkValidity(*code, flags, nullptr);
  auto dr = plat::sec::designatedRequirement(*code);
  // Either the requirement or its text can be absent, and both cases print as "(none)".
  auto text = dr ? dr->text() : std::nullopt;
  std::printf("%s: status %d\ndesignated requirement: %s\n", path.c_str(), static_cast<int>(status),
              text ? text->c_str() : "(none)");
  return status == plat::kStatusOK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bundle, key, cert, ca, id;
  bool verifyOnly = false, strict = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing the loop's own index, hence the capture by
    // reference. With "--key k.pem App", i goes from 0 to 1 here, and the loop's increment then
    // lands on App at 2. The value is taken as is, so "--key --cert" stores "--cert" as the key.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    bool ok = true;
    if (a == "--key") ok = value(&key);
    else if (a == "--cert") ok = value(&cert);
    else if (a == "--ca") ok = value(&ca);
    else if (a == "--id") ok = value(&id);
    else if (a == "--verify") verifyOnly = true;
    else if (a == "--strict") strict = true;
    else if (a == "-h" || a == "--help") return std::fputs(kUsage, stdout), 0;
    else if (!a.empty() && a[0] == '-') return usage(("unknown option " + a).c_str());
    else if (bundle.empty()) bundle = a;
    else return usage("more than one bundle given");
    // The reference a still names the option here, since value() moves i but never rebinds a.
    if (!ok) return usage((a + " needs a value").c_str());
  }
  if (bundle.empty()) return usage("no bundle given");
  // Must come before the check below, because verifying needs no key, certificates or identifier.
  if (verifyOnly) return verify(bundle, strict);
  if (key.empty() || cert.empty() || ca.empty() || id.empty()) return usage("--key, --cert, --ca and --id are required");

  // A result that tests true carries the error; an empty one means the bundle was signed.
  if (auto err = plat::sec::signBundle(bundle, id, {key, cert, ca})) {
    std::fprintf(stderr, "platsign: %s: %s\n", bundle.c_str(), err->text.c_str());
    return 1;
  }
  return 0;
}

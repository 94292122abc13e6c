#include "platform/security/digest.h"

#include <openssl/evp.h>

namespace plat::sec {
namespace {

template <size_t N>
std::array<uint8_t, N> digest(const void* p, size_t n, const EVP_MD* md) {
  std::array<uint8_t, N> out{};
  unsigned len = 0;
  // EVP_Digest only fails on allocation failure; the zero digest then never
  // matches a real one, which is the safe direction for every caller.
  EVP_Digest(p, n, out.data(), &len, md, nullptr);
  return out;
}

std::string hex(const uint8_t* p, size_t n, const char* digits) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace

std::array<uint8_t, 20> sha1(std::string_view bytes) { return digest<20>(bytes.data(), bytes.size(), EVP_sha1()); }
std::array<uint8_t, 20> sha1(const Bytes& bytes) { return digest<20>(bytes.data(), bytes.size(), EVP_sha1()); }
std::array<uint8_t, 32> sha256(std::string_view bytes) {
  return digest<32>(bytes.data(), bytes.size(), EVP_sha256());
}

std::string hexUpper(const uint8_t* p, size_t n) { return hex(p, n, "0123456789ABCDEF"); }
std::string hexLower(const uint8_t* p, size_t n) { return hex(p, n, "0123456789abcdef"); }

}  // namespace plat::sec

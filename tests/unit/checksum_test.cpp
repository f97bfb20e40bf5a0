// Checksums, digests and HMAC against published test vectors: the
// Internet checksum (RFC 1071), CRC-32 (ISO 3309), Adler-32 (RFC 1950),
// MD5, SHA-1 and the SHA-2 digests, and HMAC (RFC 2104, RFC 2202,
// RFC 4231) including keys longer than the digest's block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/symbol.h"
#include "runtime/evaluator/checksum.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

// Helpers turn std::string data into byte pointers and results into lowercase hex. They also check
// that each digest or HMAC writes exactly the size digest_size reports for its method.
class ChecksumTest : public kiv::testing::RuntimeTest {
 protected:
  static const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
  // Two digits per byte, high nibble first: 0x3B gives "3b".
  static std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out += digits[p[i] >> 4];
      out += digits[p[i] & 15];
    }
    return out;
  }
  static std::string digest_hex(const std::string& data, int method) {
    uint8_t out[checksum::kMaxDigestSize];
    size_t n = checksum::digest(bytes(data), data.size(), method, out);
    // A wrong returned length fails here on its own, apart from any difference in the hex text.
    EXPECT_EQ(n, checksum::digest_size(method));
    return hex(out, n);
  }
  static std::string hmac_hex(const std::string& key, const std::string& data, int method) {
    uint8_t out[checksum::kMaxDigestSize];
    // hmac takes the data before the key.
    size_t n = checksum::hmac(bytes(data), data.size(), bytes(key), key.size(), method, out);
    EXPECT_EQ(n, checksum::digest_size(method));
    return hex(out, n);
  }
};

}  // namespace

// Expected sums are the ones' complement of the 16-bit ones' complement sum of big-endian words.
// "abc" gives 0x6162 + 0x6300 = 0xC462, complemented to 0x3B9D. "a" is the word 0x6100,
// complemented to 0x9EFF. Empty data sums to 0, complemented to 0xFFFF.
TEST_F(ChecksumTest, InternetChecksum) {
  struct Case {
    std::string data;
    int32_t sum;
  } cases[] = {
      {"abc", 0x3B9D},
      {"", 0xFFFF},
      {"a", 0x9EFF},  // an odd last byte is the high byte of a last word
      {std::string("\x00\x01\xF2\x03\xF4\xF5\xF6\xF7", 8), 0x220D},  // the RFC 1071 example: carries folded
  };
  for (const auto& c : cases) EXPECT_EQ(checksum::tcp(bytes(c.data), c.data.size()), c.sum) << c.data;
}

TEST_F(ChecksumTest, Crc32AndAdler32) {
  std::string fox = "The quick brown fox jumps over the lazy dog";
  // CRC-32 of no bytes is 0, and "123456789" gives the standard check value 0xCBF43926.
  EXPECT_EQ(checksum::crc32(bytes(""), 0), 0u);
  EXPECT_EQ(checksum::crc32(bytes("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(checksum::crc32(bytes("abc"), 3), 0x352441C2u);
  EXPECT_EQ(checksum::crc32(bytes(fox), fox.size()), 0x414FA339u);
  // Continuing over a second piece gives the CRC of the whole.
  EXPECT_EQ(checksum::crc32_update(checksum::crc32(bytes(fox), 10), bytes(fox) + 10, fox.size() - 10), 0x414FA339u);

  // Adler-32 starts from 1, so empty input gives 1 rather than 0.
  EXPECT_EQ(checksum::adler32(bytes(""), 0), 1u);
  EXPECT_EQ(checksum::adler32(bytes("Wikipedia"), 9), 0x11E60398u);
  // Far more than one 3,854-byte chunk of the largest byte: the sums must
  // be reduced in time.
  std::vector<uint8_t> ones(100000, 0xFF);
  EXPECT_EQ(checksum::adler32(ones.data(), ones.size()), 0x149A302Cu);
}

// Each method is checked on "abc" and on empty input, whose digest comes from padding alone.
TEST_F(ChecksumTest, Digests) {
  struct Case {
    int method;
    const char* abc;
    const char* empty;
  } cases[] = {
      {checksum::kMd5, "900150983cd24fb0d6963f7d28e17f72", "d41d8cd98f00b204e9800998ecf8427e"},
      {checksum::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {checksum::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {checksum::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {checksum::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a"
       "81a538327af927da3e"},
  };
  for (const auto& c : cases) {
    // The method number is streamed, so a failure names which digest differs.
    EXPECT_EQ(digest_hex("abc", c.method), c.abc) << c.method;
    EXPECT_EQ(digest_hex("", c.method), c.empty) << c.method;
  }
}

TEST_F(ChecksumTest, Hmac) {
  // 20 bytes of 0x0b, the key of RFC 4231's first case and of RFC 2202's SHA-1 case.
  std::string key20(20, '\x0b');
  std::string jefe = "Jefe", question = "what do ya want for nothing?";
  // 131 bytes exceeds the 128-byte block of SHA-384 and SHA-512 as well as SHA-256's 64, so every
  // method digests this key before use.
  std::string long_key(131, '\xaa');
  std::string long_data = "Test Using Larger Than Block-Size Key - Hash Key First";
  std::string counting;
  // Bytes 0 through 199 in order; the cast keeps the low eight bits of each.
  for (int i = 0; i < 200; ++i) counting += static_cast<char>(i);
  struct Case {
    std::string key;
    std::string data;
    int method;
    const char* mac;
  } cases[] = {
      // RFC 2104 / RFC 2202
      {std::string(16, '\x0b'), "Hi There", checksum::kMd5, "9294727a3638bb1c13f48ef8158bfc9d"},
      {jefe, question, checksum::kMd5, "750c783e6ab0b503eaa86e310a5db738"},
      {"", "", checksum::kMd5, "74e6f7298a9c2d168935f58c001bad88"},
      {key20, "Hi There", checksum::kSha1, "b617318655057264e28bc0b6fb378c8ef146be00"},
      // RFC 4231, cases 1, 2 and 6 (a 131-byte key, digested first for
      // every method).
      {key20, "Hi There", checksum::kSha256, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {key20, "Hi There", checksum::kSha384,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {key20, "Hi There", checksum::kSha512,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
       "1702e696c203a126854"},
      {jefe, question, checksum::kSha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {jefe, question, checksum::kSha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {jefe, question, checksum::kSha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6"
       "b4b636e070a38bce737"},
      {long_key, long_data, checksum::kSha256, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key, long_data, checksum::kSha384,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
      {long_key, long_data, checksum::kSha512,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0a"
       "ec8b915a985d786598"},
      // A 200-byte key is digested for sha256 (block 64); a 100-byte key
      // fits sha512's 128-byte block as it is.
      {counting, "data", checksum::kSha256, "dcb3103fb5130f84baabe0a042c6f45c1be31f8cb3890cac0fdabf721c873592"},
      {counting.substr(0, 100), "data", checksum::kSha512,
       "688e11578e1df8bd7e9a13ce2633d8c6ce1017401d357e47bb8ce3e9ac2cd716a0ac49ff80cae016a61720c687ed96d8e75b5ee2f91d82"
       "7f58acfdfa4cbbbdcc"},
  };
  // Method and data are streamed, so a failing case can be told apart from others that share its
  // key.
  for (const auto& c : cases) EXPECT_EQ(hmac_hex(c.key, c.data, c.method), c.mac) << c.method << " " << c.data;
}

// method_of matches words regardless of letter case, as "CRC32", "Sha1" and "SHA384" show, and
// maps an unknown word to kUnknown. digest_size is 0 for methods that yield no digest and for
// kUnknown.
TEST_F(ChecksumTest, MethodsAndRefusals) {
  struct Case {
    const char* word;
    checksum::Method method;
    size_t size;
  } cases[] = {
      {"tcp", checksum::kTcp, 0},        {"CRC32", checksum::kCrc32, 0},   {"md5", checksum::kMd5, 16},
      {"Sha1", checksum::kSha1, 20},     {"sha256", checksum::kSha256, 32}, {"SHA384", checksum::kSha384, 48},
      {"sha512", checksum::kSha512, 64}, {"adler32", checksum::kAdler32, 0}, {"hash", checksum::kHash, 0},
      {"sha3", checksum::kUnknown, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checksum::method_of(symbol::make(c.word)), c.method) << c.word;
    EXPECT_EQ(checksum::digest_size(c.method), c.size) << c.word;
  }
  uint8_t out[checksum::kMaxDigestSize];
  // Methods without a digest, and 99, which names no method, make both digest and hmac fail with
  // script_invalid_arg. Because every length is zero, the same buffer is passed as data, key and
  // output.
  for (int method : {int{checksum::kTcp}, int{checksum::kCrc32}, int{checksum::kAdler32}, int{checksum::kHash}, 99}) {
    EXPECT_EQ(error_of([&] { checksum::digest(out, 0, method, out); }), Err::script_invalid_arg) << method;
    EXPECT_EQ(error_of([&] { checksum::hmac(out, 0, out, 0, method, out); }), Err::script_invalid_arg) << method;
  }
}

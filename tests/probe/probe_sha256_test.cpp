// The probe's SHA-256 against OpenSSL, for lengths around the padding
// boundaries and for data fed in uneven pieces.
#include "probe_sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

TEST(ProbeSha256, MatchesOpenSslAcrossPaddingBoundaries) {
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 70001}) {
    std::vector<u8> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = u8(i * 131 + len);
    for (size_t piece : {size_t(1), size_t(7), size_t(64), len ? len : 1}) {
      probe::Sha256 h;
      h.init();
      for (size_t at = 0; at < len; at += piece)
        h.update(data.data() + at, std::min(piece, len - at));
      u8 got[32], want[32];
      h.final(got);
      SHA256(data.data(), len, want);
      EXPECT_EQ(0, memcmp(got, want, 32))
          << "len " << len << " piece " << piece;
    }
  }
}

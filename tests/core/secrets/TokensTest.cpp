// The failing-random test swaps OpenSSL's random method, an interface OpenSSL 3 keeps but marks
// old.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <set>

#include "core/secrets/PKCE.h"
#include "core/secrets/Tokens.h"
#include "core/util/Error.h"

namespace norl {
namespace {

// Empty text passes too, so callers check the length or the prefix as well.
bool allIn(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(PKCE, MatchesTheRfcExampleAndGeneratesWellFormedPairs) {
  // RFC 7636, Appendix B.
  EXPECT_EQ(PKCE::challengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const PKCE pair = PKCE::generate();
    ASSERT_EQ(pair.verifier.size(), 64u);
    ASSERT_TRUE(allIn(pair.verifier, PKCE::alphabet)) << pair.verifier;
    // A SHA-256 digest has 32 bytes, which is 43 characters in base64url without padding.
    ASSERT_EQ(pair.challenge.size(), 43u);
    ASSERT_EQ(pair.challenge.find_first_of("+/="), std::string::npos) << pair.challenge;
    // Building from the verifier alone must give the same challenge again.
    ASSERT_EQ(PKCE(pair.verifier), pair);
    seen.insert(pair.verifier);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 26 upper-case and 26 lower-case letters, 10 digits and 4 punctuation marks.
  EXPECT_EQ(PKCE::alphabet.size(), 66u);
}

TEST(Tokens, FormatAndHash) {
  const std::string a = Tokens::make("cc");
  const std::string b = Tokens::make("cc");
  // "norl_cc_" takes 8 characters and leaves 32 random ones.
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a.substr(0, 8), "norl_cc_");
  EXPECT_TRUE(allIn(a.substr(8), kAlnum)) << a;
  EXPECT_NE(a, b);
  // The kind is inserted as given, spaces included: 5 + 13 + 1 makes 19 characters.
  EXPECT_EQ(Tokens::make("anything goes").substr(0, 19), "norl_anything goes_");

  const std::string h = Tokens::hash(a);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_TRUE(allIn(h, "0123456789abcdef"));
  EXPECT_EQ(Tokens::hash(a), h);
  // A known SHA-256 result, showing that the hash is plain, without salt or key.
  EXPECT_EQ(Tokens::hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(Tokens::hash("norl_cc_ABC"), Tokens::hash("norl_cc_abc"));
}

// OpenSSL reads 0 as failure; the buffer is left untouched.
int refuseBytes(unsigned char*, int) {
  return 0;
}
int refuseStatus() {
  return 0;
}

TEST(Tokens, AFailingRandomSourceRaisesInsteadOfFallingBack) {
  // The remaining members are null, so only the three set here can be called.
  RAND_METHOD refusing{};
  refusing.bytes = refuseBytes;
  refusing.pseudorand = refuseBytes;
  refusing.status = refuseStatus;
  const RAND_METHOD* previous = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&refusing), 1);
  EXPECT_THROW((void)Tokens::make("cc"), NorlError);
  EXPECT_THROW((void)PKCE::generate(), NorlError);
  // The method is a local variable, so OpenSSL must stop pointing at it before the test returns.
  // EXPECT above lets a failed check still reach this line.
  RAND_set_rand_method(previous);
  // Tokens can be made again once the earlier method is back.
  EXPECT_EQ(Tokens::make("cx").size(), 40u);
}

}  // namespace
}  // namespace norl

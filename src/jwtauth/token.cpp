/*
 * Turns claims into signed three-part tokens and back, with one Sign and one Check template for
 * both kinds of token; the public functions choose the claims type and the key. Sign renders the
 * claims to JSON by way of Each and Writer, encodes them and appends the MAC. Check goes the other
 * way with Each and Reader, and decodes the payload only after the header and the signature have
 * passed. Time is read through Now, whose replaceable clock is the one piece of changeable state
 * here.
 */
#include "jwtauth/token.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <type_traits>
#include <vector>

#include "comm/json.h"
#include "configs/configs.h"
#include "utils/utils.h"

namespace korvane::jwtauth {

namespace {

// Every failed step of a check, and a failed signing, gives this same text, so a caller cannot
// tell from it which step failed.
constexpr char kVerifyFalse[] = "token verify false";
constexpr char kRelogin[] = "relogin";
// {"alg":"HS256","typ":"JWT"}, keys in this order, already encoded.
constexpr char kHeaderSegment[] = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
// A character's position is its 6-bit value, '-' being 62 and '_' 63. The encoder indexes this
// text and the decoder builds its table from it, so the two cannot drift apart.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::atomic<Clock> g_clock{nullptr};

using Mac = std::array<unsigned char, 32>;

// An empty key would let anyone sign tokens, so it signs and checks nothing.
bool Hs256(std::string_view key, std::string_view signing_input, Mac& mac) {
  if (key.empty()) return false;
  return utils::HmacSha256(key, signing_input, mac.data());
}

// ---- claims as JSON: each record lists its keys once, for writing and
// reading alike.

template <class Self, class V>
requires std::same_as<std::remove_const_t<Self>, StandardClaims>
void Each(Self& s, V&& v) {
  v("aud", s.Audience);
  v("exp", s.ExpiresAt);
  v("jti", s.Id);
  v("iat", s.IssuedAt);
  v("iss", s.Issuer);
  v("nbf", s.NotBefore);
  v("sub", s.Subject);
}

// Standard is not listed: ToJson and FromJson visit it on their own, which puts the registered
// claims on the same level of the object as these. A key added here must therefore differ from the
// registered ones, or writing it would replace that claim.
template <class Self, class V>
requires std::same_as<std::remove_const_t<Self>, JWTClaims>
void Each(Self& c, V&& v) {
  v("user_id", c.UserID);
  v("password", c.Password);
  v("user_name", c.UserName);
  v("user_type", c.UserType);
  v("nickname", c.NickName);
  v("status", c.Status);
  v("phone", c.Phone);
  v("region", c.Region);
  v("region_arr", c.RegionArr);
  v("deduction", c.Deduction);
  v("login_type", c.LoginType);
}

// Unknown members are ignored and absent ones stay zero, so a payload of this kind would also read
// as JWTClaims. What keeps the two kinds apart is the signing key, so the two key settings must
// differ.
template <class Self, class V>
requires std::same_as<std::remove_const_t<Self>, JWTClaimsUser>
void Each(Self& c, V&& v) {
  v("user_id", c.UserID);
  v("login_type", c.LoginType);
  v("unionid", c.Unionid);
  v("openid", c.Openid);
  v("pay_type", c.PayType);
}

// The registered claims are left out when empty or 0; the own fields are
// always written.
struct Writer {
  comm::Json& j;
  bool omit_empty;
  template <class T>
  void operator()(const char* key, const T& value) {
    // T{} is the empty text or 0. Leaving such a claim out loses nothing, since Reader gives the
    // same value back for an absent member.
    if (!omit_empty || value != T{}) j[key] = value;
  }
};

template <class C>
comm::Json ToJson(const C& claims) {
  comm::Json j = comm::Json::object();
  Each(claims.Standard, Writer{j, true});
  Each(claims, Writer{j, false});
  return j;
}

// Reads members of the payload object: an absent or null member keeps the
// field's zero value, a member of the wrong type fails the whole token.
class Reader {
 public:
  explicit Reader(const comm::Json& j) : j_(j) {}
  bool ok() const { return ok_; }

  void operator()(const char* key, std::string& out) {
    const comm::Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail();
    out = v->get<std::string>();
  }
  void operator()(const char* key, int64_t& out) {
    const comm::Json* v = Find(key);
    if (v == nullptr) return;
    // An unsigned number counts as an integer too, so one above INT64_MAX, such as
    // 9223372036854775808, is refused here before the conversion could turn it negative. A number
    // with a fraction or exponent, even 1.0, is no integer and fails.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) return Fail();
    out = v->get<int64_t>();
  }
  void operator()(const char* key, std::vector<std::string>& out) {
    const comm::Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail();
    for (const comm::Json& item : *v) {
      if (!item.is_string()) return Fail();
      out.push_back(item.get<std::string>());
    }
  }

 private:
  const comm::Json* Find(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  // Only notes the failure; Each still visits the remaining members. The claims may then be half
  // filled, so ok() has to be asked before they are used.
  void Fail() { ok_ = false; }

  const comm::Json& j_;
  bool ok_ = true;
};

template <class C>
bool FromJson(const comm::Json& j, C& claims) {
  // Text that was not a JSON object arrives here as null from ParseObject and is refused.
  if (!j.is_object()) return false;
  Reader reader(j);
  Each(claims.Standard, reader);
  Each(claims, reader);
  return reader.ok();
}

// A set "exp" before now, or a set "iat" or "nbf" after now, fails; the
// second named by "exp" still passes.
bool TimeValid(const StandardClaims& s, int64_t now) {
  if (s.ExpiresAt != 0 && now > s.ExpiresAt) return false;
  if (s.IssuedAt != 0 && now < s.IssuedAt) return false;
  if (s.NotBefore != 0 && now < s.NotBefore) return false;
  return true;
}

// ---- signing and checking

template <class C>
Result<std::string> Sign(const C& claims, const std::string& key) {
  std::string token = kHeaderSegment;
  token += '.';
  token += Base64UrlEncode(comm::Render(ToJson(claims)));
  Mac mac;
  // At this point the token holds exactly the header, a dot and the payload, which is what the MAC
  // covers; the second dot may be added only afterwards. An empty key fails here.
  if (!Hs256(key, token, mac)) return Result<std::string>::Fail(kVerifyFalse);
  token += '.';
  token += Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return {std::move(token), {}};
}

// Parsing throws nothing: malformed text gives a discarded value, which is no object. That, like
// an array or a bare number, becomes null, in which HeaderIsHs256 finds no "alg".
comm::Json ParseObject(std::string_view text) {
  comm::Json j = comm::Json::parse(text, nullptr, false);
  return j.is_object() ? j : comm::Json();
}

// Only HS256 is accepted: a token naming "none" or any other algorithm is
// refused whatever its signature holds.
bool HeaderIsHs256(std::string_view segment) {
  auto [text, st] = Base64UrlDecode(segment);
  if (!st.ok()) return false;
  comm::Json header = ParseObject(text);
  auto alg = header.find("alg");
  return alg != header.end() && alg->is_string() && alg->get<std::string>() == "HS256";
}

bool SignatureMatches(std::string_view signing_input, std::string_view segment, const std::string& key) {
  auto [signature, st] = Base64UrlDecode(segment);
  Mac mac;
  // The length must be compared first, because CRYPTO_memcmp reads 32 bytes from both sides and a
  // shorter signature would be read past its end. Its running time does not depend on where the
  // bytes differ.
  if (!st.ok() || signature.size() != mac.size() || !Hs256(key, signing_input, mac)) return false;
  return CRYPTO_memcmp(signature.data(), mac.data(), mac.size()) == 0;
}

template <class C>
Result<C> Check(std::string_view token, const std::string& key) {
  // Exactly two dots are required. In "a.b.c" first is 1 and second is 3, so the signed part is
  // "a.b", the payload "b" and the signature "c".
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Result<C>::Fail(kVerifyFalse);
  }
  std::string_view signing_input = token.substr(0, second);
  if (!HeaderIsHs256(token.substr(0, first)) ||
      !SignatureMatches(signing_input, token.substr(second + 1), key)) {
    return Result<C>::Fail(kVerifyFalse);
  }
  auto [payload, st] = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  C claims;
  if (!st.ok() || !FromJson(ParseObject(payload), claims) || !TimeValid(claims.Standard, Now())) {
    return Result<C>::Fail(kVerifyFalse);
  }
  // A second look at the clock: a token that expired since the first one
  // asks the client to log in again rather than calling it bad.
  if (!TimeValid(claims.Standard, Now())) return Result<C>::Fail(kRelogin);
  return {std::move(claims), {}};
}

}  // namespace

Result<std::string> GenToken(const JWTClaims& claims) { return Sign(claims, configs::Conf()->StaffTokenKey); }

Result<std::string> GenTokenUser(const JWTClaimsUser& claims) {
  return Sign(claims, configs::Conf()->ShopTokenKey);
}

Result<JWTClaims> VerifyAction(std::string_view token) {
  return Check<JWTClaims>(token, configs::Conf()->StaffTokenKey);
}

Result<JWTClaimsUser> VerifyActionUser(std::string_view token) {
  return Check<JWTClaimsUser>(token, configs::Conf()->ShopTokenKey);
}

int64_t Now() {
  // The pointer is loaded once, so a SetClock(nullptr) on another thread cannot empty it between
  // the test and the call.
  if (Clock clock = g_clock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetClock(Clock clock) { g_clock.store(clock); }

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Where char is signed, a byte from 0x80 up would otherwise extend its sign over the higher bits
  // of n.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of 6 from the top: "Man" becomes "TWFu".
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  // The last one or two bytes are filled up with zero bits and give two or three characters
  // without padding: "M" becomes "TQ" and "Ma" becomes "TWE".
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    for (int shift : {18, 12}) out += kAlphabet[(n >> shift) & 63];
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // Built once, on the first call. Characters outside the alphabet, among them '=', '+' and '/',
  // keep -1 and fail the decoding.
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> v;
    v.fill(-1);
    for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(kAlphabet[k])] = static_cast<int8_t>(k);
    return v;
  }();
  // A single character beyond a multiple of four carries 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (text.size() % 4 == 1) return Result<std::string>::Fail("base64url: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char ch : text) {
    int8_t value = kValue[ch];
    if (value < 0) return Result<std::string>::Fail("base64url: bad character");
    // Used bits are never cleared; they move up and out of the 32 bits, and the mask below picks
    // the current byte. For "TQ" count reaches 12, the byte 'M' is taken and the 4 bits left over
    // are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return {std::move(out), {}};
}

}  // namespace korvane::jwtauth

#include "providers/mime/Base64.h"

#include <array>
#include <cstdint>

namespace norl::mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for both alphabets ("-" and "_" read as "+" and "/"), 64 for everything else.
constexpr std::array<uint8_t, 256> kLenient = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 64;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}();

void appendGroup(Bytes& out, uint32_t acc, int chars) {
  // chars is 2, 3 or 4 sextets held in the top of a 24-bit group.
  out.push_back(static_cast<char>((acc >> 16) & 0xff));
  if (chars >= 3) out.push_back(static_cast<char>((acc >> 8) & 0xff));
  if (chars == 4) out.push_back(static_cast<char>(acc & 0xff));
}

}  // namespace

std::string Base64::encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0, n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string Base64::urlEncode(std::string_view bytes) {
  std::string s = encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::optional<Bytes> Base64::urlDecode(std::string_view text) {
  // After mapping "-" and "_" and filling with "=", the text must be strict standard base64.
  size_t len = text.size();
  size_t padded = (len + 3) / 4 * 4;
  // Existing "=" only at the end, and at most two of them.
  size_t data = len;
  while (data > 0 && text[data - 1] == '=') --data;
  if (padded - data > 2) return std::nullopt;
  if (data % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(data / 4 * 3 + 2);
  uint32_t acc = 0;
  int count = 0;
  for (size_t i = 0; i < data; ++i) {
    char c = text[i];
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    const uint8_t v = kLenient[static_cast<uint8_t>(c)];
    if (v == 64) return std::nullopt;
    acc = (acc << 6) | v;
    if (++count == 4) {
      appendGroup(out, acc, 4);
      acc = 0;
      count = 0;
    }
  }
  if (count > 0) appendGroup(out, acc << (6 * (4 - count)), count);
  return out;
}

Bytes Base64::decodeLenient(std::string_view bytes) {
  Bytes out;
  out.resize(bytes.size() / 4 * 3 + 3);
  char* w = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  uint32_t acc = 0;
  int count = 0;
  size_t i = 0;
  while (i < n) {
    // Fast path: four alphabet characters in a row (the body of every base64 line).
    if (count == 0 && i + 4 <= n) {
      const uint8_t a = kLenient[p[i]], b = kLenient[p[i + 1]], c = kLenient[p[i + 2]],
                    d = kLenient[p[i + 3]];
      if ((a | b | c | d) < 64) {
        const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
        w[0] = static_cast<char>(v >> 16);
        w[1] = static_cast<char>((v >> 8) & 0xff);
        w[2] = static_cast<char>(v & 0xff);
        w += 3;
        i += 4;
        continue;
      }
    }
    const uint8_t v = kLenient[p[i++]];
    if (v == 64) {
      // Padding closes the quantum: concatenated encoded pieces ("YWI=" "Y2Rl") decode one after
      // the other instead of shifting every later byte.
      if (p[i - 1] == '=' && count > 0) {
        // Two or three sextets carry one or two bytes; a lone one carries none.
        const uint32_t v24 = acc << (6 * (4 - count));
        if (count >= 2) *w++ = static_cast<char>(v24 >> 16);
        if (count == 3) *w++ = static_cast<char>((v24 >> 8) & 0xff);
        acc = 0;
        count = 0;
      }
      continue;
    }
    acc = (acc << 6) | v;
    if (++count == 4) {
      w[0] = static_cast<char>(acc >> 16);
      w[1] = static_cast<char>((acc >> 8) & 0xff);
      w[2] = static_cast<char>(acc & 0xff);
      w += 3;
      acc = 0;
      count = 0;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  // One sextet over cannot carry a byte and is dropped; two or three give one or two bytes.
  if (count >= 2) appendGroup(out, acc << (6 * (4 - count)), count);
  return out;
}

}  // namespace norl::mime

/*
 * Parses URL text into a `Url`, resolving it against an optional base, writes it back as text, and
 * splits form-encoded pairs. `parse_url` cleans the input and hands it to `run`, a state machine
 * that walks the bytes and collects the current part in one buffer, which is emptied as the part
 * is stored. Hosts go through `parse_host`, which for special schemes decodes escapes, maps the
 * name to ASCII and reads numeric names as IPv4. Parts are stored already normalised and encoded,
 * so `href` and the other accessors only join them. A failed parse gives one fixed message,
 * whatever the cause.
 */
#include "base/url.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <unicode/uidna.h>

#include "base/text.h"

namespace base {

namespace {

const std::string invalid = "URL 无效";

// Lies outside the byte range 0 to 255, so the character tests below, which take an int, are false
// for it without a separate check.
constexpr int eof = -1;

// ---- Code point classes -------------------------------------------------

bool ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool ascii_hex(int c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii_alnum(int c) { return ascii_alpha(c) || ascii_digit(c); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked `c` with `ascii_hex`; other input yields a number without meaning.
int hex_value(int c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// '%' is not listed, so an opaque host may carry escapes. `forbidden_domain` adds it, because a
// domain has been percent-decoded by the time it is tested.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- Percent-encoding ---------------------------------------------------

// The encode sets nest: each one below adds to the one above it. Bytes above
// 0x7E (every byte of a non-ASCII character) are in all of them.
enum class Set { c0_control, fragment, query, special_query, path, userinfo, component, form };

bool in_set(unsigned char c, Set set) {
  // The upper bound takes in DEL (0x7F) as well as the bytes of non-ASCII characters.
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case Set::c0_control:
      return false;
    case Set::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query:
      // '#' is encoded here and the backtick is not, the reverse of `fragment`.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query:
      return in_set(c, Set::query) || c == '\'';
    case Set::path:
      return in_set(c, Set::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case Set::component:
      // '%' joins the sets only from here on. The smaller sets let it pass, so an escape already
      // in the input, such as "%20", is not encoded twice.
      return in_set(c, Set::userinfo) || c == '$' || c == '%' || c == '&' || c == '+' || c == ',';
    case Set::form:
      return in_set(c, Set::component) || c == '!' || c == '\'' || c == '(' || c == ')' || c == '~';
  }
  return true;
}

void percent_encode(std::string& out, unsigned char c, Set set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

std::string percent_encode(std::string_view s, Set set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) percent_encode(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hexadecimal digits after it is kept as it stands. Decoding is a single
    // pass: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- Hosts -------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills the pieces from the left and notes in `compress` where the text after "::" begins, then
// moves those later pieces to the right end. The caller strips the brackets first.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : eof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The skipped slot stays zero, so "::" stands for at least one piece.
    compress = ++piece;
  }
  while (at(p) != eof) {
    // There is input left but no slot for it; the check also keeps the writes below inside the
    // array.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // With a second "::" it would be unclear how many zeros each one stands for.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; going back lets the loop below read them again as a
      // decimal number.
      p -= static_cast<std::size_t>(length);
      // The IPv4 part takes two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != eof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!ascii_digit(at(p))) return std::nullopt;
        while (ascii_digit(at(p))) {
          const int number = at(p) - '0';
          // A first digit of 0 must stand alone: "0" passes, while "01" is refused at its second
          // digit.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused. In "1::" another colon follows the first, so this
      // check passes and the loop reads it as the compression.
      if (at(p) == eof) return std::nullopt;
    } else if (at(p) != eof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // For "1::2" the pieces are 1, 0, 2 with `compress` 2 and `piece` 3, so one swap moves the 2
    // from slot 2 to slot 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces have to be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting at 1 keeps a lone zero piece as "0"; the strict comparison below lets the first of
  // two equally long runs win.
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // Away from the start, the piece before has already written one of the two colons.
      out += i == 0 ? "::" : ":";
      // The loop's own increment skips the last zero of the run. For 1:0:0:0:0:0:0:2, `best` is 6,
      // so i goes from 1 to 6 and then 7, giving "[1::2]".
      i += best - 1;
      continue;
    }
    const std::uint16_t v = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written even when it is 0.
      if (d != 0 || started || shift == 0) {
        out += digits[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// A number of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal
// ("0x"); values too large for any address saturate rather than overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is no number, whereas a bare "0x" has its prefix removed and counts as 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // The cap lies above 2^32, the largest limit `parse_ipv4` compares with, so a capped value still
  // fails there. It is also small enough that multiplying it by 16 fits in 64 bits.
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : in) {
    const int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && ascii_hex(c)) digit = hex_value(c);
    else if (radix == 10 && ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > cap) value = cap;
  }
  return value;
}

// Empty parts are kept, so the result has at least one element and callers may use back() without
// a check.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label is a number is read as an IPv4 address (and
// fails when it is not one), so "1.2.3.4" and "0x7f.1" never pass as names.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." is still treated as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes that the earlier ones leave. "127.1" has two numbers, so the
  // last may reach 2^24 - 1, and the sum 127 * 2^24 + 1 is written as 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// Opened at the first domain that needs ICU and kept from then on. If opening fails, null is
// remembered and `domain_to_ascii` refuses such domains, while plain ASCII names still work.
const UIDNA* uts46() {
  // Nontransitional processing with the Bidi and ContextJ rules, without the
  // STD3 ASCII rules; the hyphen and DNS length checks are masked below.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

// Plain ASCII names take a short path without ICU. Names with other characters or an "xn--" label
// go through ICU, which also checks that the punycode is valid. Both paths end in the same test
// for forbidden characters.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  bool plain = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) plain = false;
    const bool label_start = i == 0 || domain[i - 1] == '.';
    // The length test comes first because the comparison reads up to three bytes ahead.
    if (label_start && domain.size() - i >= 4 && ascii_lower(domain[i]) == 'x' && ascii_lower(domain[i + 1]) == 'n' &&
        domain[i + 2] == '-' && domain[i + 3] == '-') {
      plain = false;
    }
  }
  if (plain) {
    // An ASCII name without punycode labels maps to its lower case.
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    // ICU counts in 32-bit lengths; the output may grow up to four times.
    if (idna == nullptr || domain.size() > (INT32_MAX - 64) / 4) return std::nullopt;
    // ICU reports these for empty or overlong labels and for hyphen placement; they are masked out
    // so that such names are accepted.
    constexpr std::uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    result.assign(domain.size() * 4 + 64, '\0');
    for (int attempt = 0;; ++attempt) {
      UErrorCode err = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                                 static_cast<int32_t>(result.size()), &info, &err);
      // ICU returns the length it needs, so one retry is enough; a second overflow counts as a
      // failure below.
      if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.assign(static_cast<std::size_t>(len), '\0');
        continue;
      }
      // ICU reports in two ways: `err` for a call that failed, `info.errors` for a name that
      // breaks the rules. Both have to be checked.
      if (U_FAILURE(err) || (info.errors & ~tolerated) != 0) return std::nullopt;
      result.resize(static_cast<std::size_t>(len));
      break;
    }
  }
  // Mapping can remove characters altogether: a name made only of soft hyphens comes out empty.
  if (result.empty()) return std::nullopt;
  // The test has to follow decoding and mapping, since both can produce delimiters: "%2F" decodes
  // to a slash and the full-width slash maps to one.
  for (char c : result) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

// Hosts of non-special schemes keep their case and are not read as IPv4. An empty one is allowed,
// and non-ASCII bytes are percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  for (char c : in) {
    if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return percent_encode(in, Set::c0_control);
}

std::optional<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // A lone "[" fails here because its last character is not "]".
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(in);
  if (in.empty()) return std::nullopt;
  // Escapes are decoded before the name is examined, so they cannot hide an address: "%31.1"
  // becomes "1.1" and then 1.0.0.1. Decoding can yield any bytes, so the result is repaired before
  // ICU gets it.
  const std::string domain = text::utf8_lossy(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Paths -------------------------------------------------------------

bool special_scheme(std::string_view s) {
  // The comparison is exact; `run` stores schemes in lower case.
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

// The letter pair must be a whole segment: "C:/x" and "C|" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Path segments keep their escapes, so the dot has to be recognised in its escaped form too, in
// either case.
bool single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

bool double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e");
}

// A file path that is down to its drive letter is left alone, so ".." cannot climb above "C:". On
// an empty path nothing happens.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---- The state machine ---------------------------------------------------

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Leading and trailing C0 controls and spaces go, and every tab and newline
// anywhere, before parsing starts.
std::string clean_input(std::string_view raw) {
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // Repair comes after the removal, so that the bytes on both sides of a dropped tab are decoded
  // as neighbours.
  return text::utf8_lossy(out);
}

// Each pass handles one byte in the current state. Working by bytes is enough because the
// delimiters are ASCII and non-ASCII bytes are buffered or encoded one at a time. A state that
// does `--p` leaves the byte unconsumed, so the next state reads it again.
std::expected<Url, std::string> run(const std::string& in, const Url* base) {
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Signed, because `p` drops to -1 when a state steps back from the first byte or restarts the
  // input.
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : eof;
  };
  auto from = [&](std::ptrdiff_t p) -> std::string_view {
    return p < n ? std::string_view(in).substr(static_cast<std::size_t>(p)) : std::string_view();
  };
  auto copy_authority = [&](const Url& b) {
    url.username = b.username;
    url.password = b.password;
    url.host = b.host;
    url.port = b.port;
  };

  // The loop also runs with `p` equal to n, where `c` is `eof`, so that the current state can
  // store what it has buffered.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // A moved-from string has unspecified contents, hence the clear. The scheme must be
          // stored before the branches below, since `url.special()` reads it.
          url.scheme = std::move(buffer);
          buffer.clear();
          // "file" is tested first because it is special too but has its own states. After it,
          // "https:page" is relative when the base is also https; with another base or none,
          // "page" is read as the host.
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            // Skips the slash just seen, so the next state looks at the byte after it.
            ++p;
          } else {
            url.opaque_path = true;
            // The `opaque_path` state appends to path[0], so that element must exist.
            url.path.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          // This is reached by text such as "a/b" or "page", which began like a scheme but has no
          // colon where one was needed.
          buffer.clear();
          state = State::no_scheme;
          p = -1;  // start over from the first code point
        }
        break;

      case State::no_scheme:
        // An opaque base such as "mailto:x" has no path to resolve against, so only a fragment may
        // be applied to it. Past this line `base` is not null, which the relative states rely on.
        if (base == nullptr || (base->opaque_path && c != '#')) return std::unexpected(invalid);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::relative_slash;
        } else if (url.special() && c == '\\') {
          state = State::relative_slash;
        } else {
          // When the reference ends here, the result is the base without its fragment. '?' keeps
          // the path and replaces the query.
          copy_authority(*base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            // The last segment of the base gives way to the new path: "c" against "/a/b" gives
            // "/a/c".
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single slash keeps the base's host and credentials, but the path starts empty.
          copy_authority(*base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials, so it is put back in escaped
          // form: "a@b@host" gives the username "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first colon separates name and password; later ones are encoded, so
            // "u:p:q@h" gives the password "p%3Aq".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           Set::userinfo);
          }
          buffer.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(invalid);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(invalid);
          auto host = parse_host(buffer, url.special());
          if (!host) return std::unexpected(invalid);
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::unexpected(invalid);
          auto host = parse_host(buffer, url.special());
          if (!host) return std::unexpected(invalid);
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps a long run of digits from overflowing the 32-bit
              // value.
              if (port > 65535) return std::unexpected(invalid);
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::unexpected(invalid);
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from(p))) shorten_path(url);
            else url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from(p)) && !base->path.empty() &&
                normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            // The buffer stays: it becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(invalid);
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == eof || slash || c == '?' || c == '#') {
          // In "/a/../b" the ".." removes "a", leaving "/b". At the end of a path, as in "/a/..",
          // an empty segment is added after the removal so that the result keeps its final slash.
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            // "/a/." becomes "/a/", while "." followed by a slash adds nothing.
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // "C|" as the first segment is stored as "C:", the form that `shorten_path`
            // recognises.
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          }
          if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          // '%' passes through unchanged, so an escaped dot still looks like one when the segment
          // is complete.
          percent_encode(buffer, static_cast<unsigned char>(c), Set::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != eof) {
          // Only controls and bytes above 0x7E are encoded, so spaces inside an opaque path stay.
          percent_encode(url.path[0], static_cast<unsigned char>(c), Set::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == eof) {
          const Set set = url.special() ? Set::special_query : Set::query;
          // The transitions into this state set `url.query` first, so it can be dereferenced even
          // for an empty query; `fragment` relies on the same rule. The scheme decides whether an
          // apostrophe becomes "%27".
          for (char ch : buffer) percent_encode(*url.query, static_cast<unsigned char>(ch), set);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != eof) percent_encode(*url.fragment, static_cast<unsigned char>(c), Set::fragment);
        break;
    }
    // Tested after the switch, so a state that steps back at the end of the input gives the next
    // state its own pass with `eof`.
    if (p >= n) break;
  }
  return url;
}

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  // Tests whether a host is present, not whether it has text, so an empty host still writes "//".
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this the path "//x" would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // The path of a blob URL is itself a URL. The check on its scheme means the nested call does
    // not recurse any further.
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme;
    out += "://";
    out += host.value_or("");
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
    return out;
  }
  // Other schemes, "file" among them, have no origin that could be compared, so they share this
  // text.
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_with_port() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

// Each segment brings its own slash in front: the segments "a" and "" give "/a/", and no segments
// give an empty text. An opaque path is returned without a slash.
std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? "" : path[0];
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// A bare "?" reads as empty here although `href` still writes it; `hash` treats a bare "#" the
// same way.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
  return run(clean_input(input), base);
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    // Plus signs are replaced before the escapes are decoded, so "%2B" still yields a real plus.
    std::string plus_as_space(s);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    return text::utf8_lossy(percent_decode(plus_as_space));
  };
  std::size_t start = 0;
  // The last piece sets `start` to one past the size, which ends the loop; empty input makes one
  // pass and adds nothing.
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view piece = input.substr(start, amp - start);
    if (!piece.empty()) {
      // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Pairs keep their order, and
      // repeated names are all kept.
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode(piece), std::string());
      else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace base

/*
 * Turns DBC text into a File of statement records in two passes. tokenize first splits the whole
 * text into tokens that carry their line number and a line-start flag, and always ends the list
 * with an End token. Parser then walks those tokens with a single cursor: run picks a reader by
 * each statement's leading keyword, the reader consumes that statement's tokens and appends a
 * record to file_, and statements with no reader are skipped. A semicolon may be left out wherever
 * the next token starts a new line, which is why the line-start flag is kept on every token. The
 * first error stops parsing and reports the line where it was found.
 */
#include "parser.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "../text.hpp"

namespace morvek_core::dbc::parser {
namespace {

// Only the kind is stored with the text; a '-' before a number is its own Punct token, so readers
// apply signs themselves.
enum class Tok : std::uint8_t { Ident, Number, String, Punct, End };

struct Token {
  Tok kind = Tok::End;
  // For String tokens this excludes the quotes and keeps backslashes, so unescape must run before
  // the text is used as a value.
  std::string_view text;  // identifier, number or punctuation as written; string contents raw
  // The line where the token begins, so a string that spans lines reports its opening line.
  std::size_t line = 0;
  // Also true for the End token, which lets end_statement accept a missing semicolon at the end of
  // the file.
  bool line_start = false;  // the first token of its line
};

// Used by is_keyword to decide where a skipped statement or a BU_ node list ends.
constexpr std::array<std::string_view, 38> kKeywords = {
    "VERSION", "NS_", "BS_", "BU_", "BO_", "SG_", "BO_TX_BU_", "CM_", "BA_DEF_", "BA_DEF_DEF_",
    "BA_", "VAL_", "SIG_VALTYPE_", "SG_MUL_VAL_", "VAL_TABLE_", "EV_", "ENVVAR_DATA_", "SGTYPE_",
    "SGTYPE_VAL_", "SIG_GROUP_", "BA_DEF_REL_", "BA_REL_", "BA_DEF_DEF_REL_", "BU_SG_REL_",
    "BU_EV_REL_", "BU_BO_REL_", "SIG_TYPE_REF_", "SIGTYPE_VALTYPE_", "CAT_DEF_", "CAT_", "FILTER",
    "EV_DATA_", "BA_DEF_SGTYPE_", "BA_SGTYPE_", "NS_DESC_", "SIG_VALTYPE_", "BO_TX_BU_", "VAL_"};

bool is_keyword(std::string_view s) {
  return std::find(kKeywords.begin(), kKeywords.end(), s) != kKeywords.end();
}

// Used for message transmitters, BO_TX_BU_ nodes and signal receivers, which then leave the name
// out.
bool is_placeholder(std::string_view s) {
  return s.empty() || s == "Vector__XXX" || s == "VECTOR__XXX" || s == "VectorXXX";
}

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

Error fail(std::size_t line, std::string_view what) {
  return Error::dbc("line " + std::to_string(line) + ": " + std::string(what));
}

// Reads the whole text before any parsing, so a bad character late in the file is reported even if
// an earlier statement is also malformed.
Result<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t line = 1;
  bool line_start = true;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Only '\n' counts lines; a '\r' before it is treated as blank space, so CRLF text gets the
    // same line numbers.
    if (c == '\n') { ++line; line_start = true; ++i; continue; }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') { ++i; continue; }
    // Skips the rest of the line but stops at the newline itself, so the line count and the
    // line-start flag are still updated for the next token.
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    Token t;
    t.line = line;
    t.line_start = line_start;
    // Only the first token after a newline, or at the start of the text, gets the flag.
    line_start = false;
    const std::size_t begin = i;
    if (ident_start(c)) {
      while (i < s.size() && ident_char(s[i])) ++i;
      t.kind = Tok::Ident;
    } else if (digit(c) || (c == '.' && i + 1 < s.size() && digit(s[i + 1]))) {
      // Hex numbers take no fraction or exponent; "0x1F" is one token, and the readers detect the
      // prefix again when converting.
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
      } else {
        while (i < s.size() && digit(s[i])) ++i;
        if (i < s.size() && s[i] == '.') {
          ++i;
          while (i < s.size() && digit(s[i])) ++i;
        }
        // The exponent is taken only when digits follow it: "1.5e-3" is one token, while "1e"
        // lexes as Number "1" followed by Ident "e".
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
          std::size_t j = i + 1;
          if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
          if (j < s.size() && digit(s[j])) {
            i = j;
            while (i < s.size() && digit(s[i])) ++i;
          }
        }
      }
      t.kind = Tok::Number;
    } else if (c == '"') {
      ++i;
      const std::size_t start_line = line;
      while (i < s.size() && s[i] != '"') {
        // A backslash skips the next character, so \" does not close the string; escapes are
        // resolved later by unescape.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        // Newlines inside a string still advance the line count, keeping later tokens on their
        // real lines.
        if (s[i] == '\n') ++line;
        ++i;
      }
      // The error points at the line where the string opened rather than at the end of the text.
      if (i >= s.size()) return fail(start_line, "unterminated string");
      t.kind = Tok::String;
      t.text = s.substr(begin + 1, i - begin - 1);
      ++i;
      out.push_back(t);
      continue;
    } else if (std::string_view(":;,|@()[]+-{}=").find(c) != std::string_view::npos) {
      ++i;
      t.kind = Tok::Punct;
    } else {
      // Show the whole character, not one byte of it.
      std::size_t len = 1;
      const auto b = static_cast<unsigned char>(c);
      // The UTF-8 lead byte gives the sequence length: lead bytes from 0xF0 up mean 4 bytes, from
      // 0xE0 mean 3, from 0xC0 mean 2; substr stops at the end of the text if it is cut short.
      if (b >= 0xF0) len = 4; else if (b >= 0xE0) len = 3; else if (b >= 0xC0) len = 2;
      return fail(line, "unexpected character " + text::quoted(s.substr(i, len)));
    }
    t.text = s.substr(begin, i - begin);
    out.push_back(t);
  }
  // The final End token is what peek and next clamp to, so readers never index past the list.
  Token end;
  end.line = line;
  end.line_start = true;
  out.push_back(end);
  return out;
}

// String contents with the escapes \" and \\ resolved; other backslashes stay.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Only a backslash before '"' or '\\' is dropped: raw a\"b becomes a"b, while raw a\nb keeps
    // both characters.
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) ++i;
    out += raw[i];
  }
  return out;
}

// Holds the token list and one cursor; each reader begins with the cursor on its keyword and
// leaves it on the first token after its statement.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Result<File> run() {
    // Each pass handles one whole statement, so the loop ends only on the End token or on the
    // first error.
    while (peek().kind != Tok::End) {
      const Token& tok = peek();
      if (tok.kind != Tok::Ident) return fail(tok.line, "expected a statement, found " + shown(tok));
      const std::string_view kw = tok.text;
      if (kw == "VERSION") MORVEK_TRY(version());
      else if (kw == "NS_") MORVEK_TRY(new_symbols());
      else if (kw == "BS_") MORVEK_TRY(bit_timing());
      else if (kw == "BU_") MORVEK_TRY(nodes());
      else if (kw == "BO_") MORVEK_TRY(message());
      else if (kw == "SG_") return fail(tok.line, "signal outside a message");
      else if (kw == "BO_TX_BU_") MORVEK_TRY(transmitters());
      else if (kw == "CM_") MORVEK_TRY(comment());
      else if (kw == "BA_DEF_") MORVEK_TRY(attr_def());
      else if (kw == "BA_DEF_DEF_") MORVEK_TRY(attr_default());
      else if (kw == "BA_") MORVEK_TRY(attr());
      else if (kw == "VAL_") MORVEK_TRY(value_table());
      else if (kw == "SIG_VALTYPE_") MORVEK_TRY(value_type());
      else if (kw == "SG_MUL_VAL_") MORVEK_TRY(mux_values());
      else skip_statement();
    }
    // Moves the collected records out, so run is meant to be called only once per Parser.
    return std::move(file_);
  }

 private:
  const Token& peek(std::size_t ahead = 0) const {
    // Reading ahead past the end returns the End token rather than going out of range; this
    // depends on tokenize always appending End.
    return t_[std::min(pos_ + ahead, t_.size() - 1)];
  }
  const Token& next() {
    const Token& tok = t_[pos_];
    // The cursor stays on End once it is reached, so repeated next calls keep returning End.
    if (pos_ + 1 < t_.size()) ++pos_;
    return tok;
  }
  // Punct tokens are always one character long, so comparing the first character is enough.
  bool at_punct(char c) const { return peek().kind == Tok::Punct && peek().text[0] == c; }
  bool at_ident(std::string_view s) const { return peek().kind == Tok::Ident && peek().text == s; }

  static std::string shown(const Token& tok) {
    switch (tok.kind) {
      case Tok::End: return "the end of the file";
      case Tok::String: return "a string";
      default: return text::quoted(tok.text);
    }
  }
  Error expected(std::string_view what) const {
    return fail(peek().line, "expected " + std::string(what) + ", found " + shown(peek()));
  }

  Status punct(char c) {
    // The message names the character, as in: expected ":", found "Speed".
    if (!at_punct(c)) return expected(text::quoted(std::string_view(&c, 1)));
    next();
    return {};
  }
  Result<std::string> ident(std::string_view what) {
    if (peek().kind != Tok::Ident) return expected(what);
    return std::string(next().text);
  }
  Result<std::string> string(std::string_view what) {
    if (peek().kind != Tok::String) return expected(what);
    return unescape(next().text);
  }
  // The end of a statement: its semicolon, tolerated missing before the next line.
  Status end_statement() {
    if (at_punct(';')) { next(); return {}; }
    // A missing semicolon is accepted when the next token begins a line, including the End token;
    // any other token on the same line is an error.
    if (peek().line_start) return {};
    return expected("\";\"");
  }

  Result<std::uint64_t> uint(std::string_view what) {
    if (peek().kind != Tok::Number) return expected(what);
    const Token& tok = peek();
    std::uint64_t v = 0;
    std::string_view s = tok.text;
    int base = 10;
    // Requiring more than two characters means a bare "0x" is read as decimal, where parsing stops
    // after the '0' and the token is rejected as malformed.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) { s.remove_prefix(2); base = 16; }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec == std::errc::result_out_of_range) {
      return fail(tok.line, std::string(what) + " " + std::string(tok.text) + " is out of range");
    }
    // A Number token such as "1.5" or "1e3" stops from_chars before its end, so it is rejected as
    // not an unsigned integer.
    if (ec != std::errc() || p != s.data() + s.size()) return expected(what);
    next();
    return v;
  }
  Result<std::int64_t> sint(std::string_view what) {
    const std::size_t line = peek().line;
    bool negative = false;
    // The sign is a separate Punct token, so "-5" arrives as '-' and then 5; the line is taken
    // first so a range error points at the sign.
    if (at_punct('-') || at_punct('+')) negative = next().text[0] == '-';
    MORVEK_ASSIGN(const std::uint64_t m, uint(what));
    if (negative) {
      // The magnitude limit is 2^63 because -9223372036854775808 is the one negative value with no
      // positive counterpart; 0 - m wraps in unsigned arithmetic to give INT64_MIN for it.
      if (m > std::uint64_t{1} << 63) return fail(line, std::string(what) + " -" + std::to_string(m) + " is out of range");
      return static_cast<std::int64_t>(0 - m);
    }
    if (m > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(line, std::string(what) + " " + std::to_string(m) + " is out of range");
    }
    return static_cast<std::int64_t>(m);
  }
  static double to_double(std::string_view s) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      std::uint64_t v = 0;
      // Errors are not checked here: an over-long hex value leaves v at zero.
      std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
      return static_cast<double>(v);
    }
    double v = 0.0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes infinite, too small zero, as a C library would read it.
      return std::strtod(std::string(s).c_str(), nullptr);
    }
    return v;
  }
  Result<double> number(std::string_view what) {
    bool negative = false;
    // Readers such as signal() use this for factor, offset, min and max, so "(-0.5,+10)" reads as
    // -0.5 and 10.
    if (at_punct('-') || at_punct('+')) negative = next().text[0] == '-';
    if (peek().kind != Tok::Number) return expected(what);
    const double v = to_double(next().text);
    return negative ? -v : v;
  }
  Result<MessageId> message_id() {
    const std::size_t line = peek().line;
    MORVEK_ASSIGN(const std::uint64_t n, uint("a message identifier"));
    // Values above 32 bits are rejected before the flag bit is checked.
    if (n > UINT32_MAX) return fail(line, "message identifier " + std::to_string(n) + " is out of range");
    MessageId id;
    // Bit 31 marks an extended frame and the id keeps the low 29 bits: 2147483948 (0x8000012C)
    // becomes extended id 0x12C, while 300 stays standard id 300.
    id.extended = (n >> 31) & 1;
    id.id = static_cast<std::uint32_t>(id.extended ? n & 0x1FFFFFFF : n);
    return id;
  }
  Result<AttrValue> attr_value() {
    // A quoted value is always text, even if it looks like a number.
    if (peek().kind == Tok::String) return AttrValue(unescape(next().text));
    bool negative = false;
    bool sign = false;
    if (at_punct('-') || at_punct('+')) { sign = true; negative = next().text[0] == '-'; }
    if (peek().kind != Tok::Number) return expected("an attribute value");
    const std::string_view s = next().text;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // Hex is tested first because hex digits include 'e' and 'E'; "0x1E" would otherwise be taken
    // as a float.
    if (hex || s.find_first_of(".eE") == std::string_view::npos) {
      std::uint64_t m = 0;
      auto [p, ec] = hex ? std::from_chars(s.data() + 2, s.data() + s.size(), m, 16)
                         : std::from_chars(s.data(), s.data() + s.size(), m);
      if (ec == std::errc() && p == s.data() + s.size()) {
        // Signless or '+' integers stay unsigned: "+5" gives 5 as uint64, "-3" gives int64 -3.
        if (!negative) return AttrValue(m);
        if (m <= std::uint64_t{1} << 63) return AttrValue(static_cast<std::int64_t>(0 - m));
      }
    }
    (void)sign;
    // Anything else becomes a double: "3.0", "1e2", or an integer too large for its slot, such as
    // "-18446744073709551615", which passes the first check but exceeds 2^63.
    const double v = to_double(s);
    return AttrValue(negative ? -v : v);
  }

  // Skips a statement this reader has no use for: up to its semicolon, or up to the
  // next line that starts with a statement keyword.
  void skip_statement() {
    // The keyword itself is consumed first so the keyword-line check below does not stop on it.
    next();
    while (peek().kind != Tok::End) {
      if (at_punct(';')) { next(); return; }
      // The stopping token is left in place for run, so a statement with no semicolon ends where
      // the next keyword line begins.
      if (peek().line_start && peek().kind == Tok::Ident && is_keyword(peek().text)) return;
      next();
    }
  }

  Status version() {
    // Only the quoted version text is read; no semicolon is taken after it.
    next();
    MORVEK_ASSIGN(file_.version, string("the version text"));
    return {};
  }

  // NS_ : followed by symbol names, one per line, ending at the next statement: a
  // line whose first word is followed by more on the same line, or BS_/BU_/BO_.
  Status new_symbols() {
    next();
    // The colon is optional, and a list with no names at all leaves the cursor on the next
    // statement.
    if (at_punct(':')) next();
    while (peek().kind == Tok::Ident) {
      const Token& tok = peek();
      if (tok.text == "BS_" || tok.text == "BU_" || tok.text == "BO_" || tok.text == "VERSION") break;
      // A symbol line holds one word, so a line-first word followed on the same line by another
      // token is taken as the next statement, such as "BA_DEF_ BO_ ...".
      if (tok.line_start && !peek(1).line_start) break;
      next();
    }
    return {};
  }

  Status bit_timing() {
    const std::size_t line = next().line;
    while (peek().kind != Tok::End && peek().line == line && !peek().line_start) next();
    return {};
  }

  Status nodes() {
    const std::size_t line = next().line;
    MORVEK_TRY(punct(':'));
    // Names are taken only from the BU_ line and stop at any keyword, so the next statement ends
    // the list without a semicolon.
    while (peek().kind == Tok::Ident && !is_keyword(peek().text) && (peek().line == line || !peek().line_start)) {
      file_.nodes.emplace_back(next().text);
    }
    return {};
  }

  Status message() {
    const std::size_t line = next().line;
    Message m;
    MORVEK_ASSIGN(m.id, message_id());
    MORVEK_ASSIGN(m.name, ident("a message name"));
    MORVEK_TRY(punct(':'));
    MORVEK_ASSIGN(m.size, uint("a message size"));
    // The transmitter is optional and must sit on the BO_ line; a placeholder name leaves
    // transmitter empty.
    if (peek().kind == Tok::Ident && peek().line == line && !peek().line_start) {
      std::string tx(next().text);
      if (!is_placeholder(tx)) m.transmitter = std::move(tx);
    }
    // Signals belong to the message only while SG_ follows directly; any other statement ends the
    // message.
    while (at_ident("SG_")) {
      MORVEK_ASSIGN(Signal s, signal());
      m.signals.push_back(std::move(s));
    }
    file_.messages.push_back(std::move(m));
    return {};
  }

  Result<Signal> signal() {
    next();
    Signal s;
    MORVEK_ASSIGN(s.name, ident("a signal name"));
    // A word between the name and ':' is a multiplexer indicator, as in "SG_ Gear m3 : ...".
    if (peek().kind == Tok::Ident) {
      const Token& tok = next();
      MORVEK_ASSIGN(s.mux, indicator(tok));
    }
    MORVEK_TRY(punct(':'));
    MORVEK_ASSIGN(s.start_bit, uint("a start bit"));
    MORVEK_TRY(punct('|'));
    MORVEK_ASSIGN(s.size, uint("a signal size"));
    MORVEK_TRY(punct('@'));
    // Byte order 0 means big-endian and 1 little-endian; any other number is an error.
    if (!(peek().kind == Tok::Number && (peek().text == "0" || peek().text == "1"))) {
      return expected("a byte order (0 or 1)");
    }
    s.big_endian = next().text == "0";
    if (!at_punct('+') && !at_punct('-')) return expected("a value type (+ or -)");
    s.is_signed = next().text == "-";
    MORVEK_TRY(punct('('));
    MORVEK_ASSIGN(s.factor, number("a factor"));
    MORVEK_TRY(punct(','));
    MORVEK_ASSIGN(s.offset, number("an offset"));
    MORVEK_TRY(punct(')'));
    MORVEK_TRY(punct('['));
    MORVEK_ASSIGN(s.min, number("a minimum"));
    MORVEK_TRY(punct('|'));
    MORVEK_ASSIGN(s.max, number("a maximum"));
    MORVEK_TRY(punct(']'));
    MORVEK_ASSIGN(s.unit, string("a unit"));
    // Receivers: names separated by commas (or blanks) up to the end of the line.
    bool after_comma = false;
    // A receiver on a new line is taken only after a trailing comma, so "A,\n B" gives both names,
    // while an identifier starting the next line without a comma, such as the next SG_, ends the
    // list.
    while (peek().kind == Tok::Ident && (after_comma || !peek().line_start)) {
      std::string r(next().text);
      if (!is_placeholder(r)) s.receivers.push_back(std::move(r));
      after_comma = false;
      if (at_punct(',')) { next(); after_comma = true; }
    }
    return s;
  }

  // The token is a whole identifier, so "m12M" reaches here as one word: its digits give number 12
  // and the trailing 'M' makes the kind Both.
  Result<MuxIndicator> indicator(const Token& tok) {
    const std::string_view s = tok.text;
    MuxIndicator m;
    if (s == "M") { m.kind = MuxIndicator::Kind::Multiplexor; return m; }
    // A lone "m" gives the default kind None with number 0 instead of an error.
    if (s == "m") return m;  // no number: no indicator
    if (s.size() >= 2 && s[0] == 'm' && digit(s[1])) {
      std::string_view digits = s.substr(1);
      const bool both = digits.back() == 'M';
      if (both) digits.remove_suffix(1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m.number);
      // Digits followed by any other character, as in "m3x", fail this check and fall through to
      // the error.
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        m.kind = both ? MuxIndicator::Kind::Both : MuxIndicator::Kind::Multiplexed;
        return m;
      }
    }
    return fail(tok.line, "bad multiplexer indicator " + text::quoted(s));
  }

  Status transmitters() {
    next();
    Transmitters tx;
    MORVEK_ASSIGN(tx.id, message_id());
    MORVEK_TRY(punct(':'));
    // Names and commas are accepted in any order until some other token appears, so "A, B C" gives
    // three nodes.
    while (peek().kind == Tok::Ident || at_punct(',')) {
      const Token& tok = next();
      if (tok.kind == Tok::Ident && !is_placeholder(tok.text)) tx.nodes.emplace_back(tok.text);
    }
    MORVEK_TRY(end_statement());
    file_.transmitters.push_back(std::move(tx));
    return {};
  }

  Result<ObjectType> object_type() {
    // With no type word, as in CM_ "text", the statement is about the network and nothing is
    // consumed.
    if (peek().kind != Tok::Ident) return ObjectType::Network;
    const std::string_view s = peek().text;
    ObjectType t;
    if (s == "BU_") t = ObjectType::Node;
    else if (s == "BO_") t = ObjectType::Message;
    else if (s == "SG_") t = ObjectType::Signal;
    else if (s == "EV_") t = ObjectType::EnvVar;
    else return expected("BU_, BO_, SG_ or EV_");
    next();
    return t;
  }

  // What names the object of a comment or an attribute value after its type word.
  Status object_ref(ObjectType type, MessageId& id, std::string& name) {
    // A Network object reads nothing here, a Message reads only an id, a Signal reads an id and a
    // name, and a Node or EnvVar reads only a name.
    if (type == ObjectType::Message || type == ObjectType::Signal) {
      MORVEK_ASSIGN(id, message_id());
    }
    if (type == ObjectType::Signal) {
      MORVEK_ASSIGN(name, ident("a signal name"));
    }
    if (type == ObjectType::Node || type == ObjectType::EnvVar) {
      MORVEK_ASSIGN(name, ident("a name"));
    }
    return {};
  }

  Status comment() {
    next();
    Comment c;
    MORVEK_ASSIGN(c.object, object_type());
    MORVEK_TRY(object_ref(c.object, c.id, c.name));
    MORVEK_ASSIGN(c.text, string("the comment text"));
    MORVEK_TRY(end_statement());
    file_.comments.push_back(std::move(c));
    return {};
  }

  Status attr_def() {
    next();
    AttrDef d;
    MORVEK_ASSIGN(d.object, object_type());
    // The attribute name is a quoted string, unlike the object names, which are bare identifiers.
    MORVEK_ASSIGN(d.name, string("an attribute name"));
    MORVEK_ASSIGN(const std::string type, ident("an attribute type"));
    if (type == "INT") d.type = AttrDef::Type::Int;
    else if (type == "HEX") d.type = AttrDef::Type::Hex;
    else if (type == "FLOAT") d.type = AttrDef::Type::Float;
    else if (type == "STRING") d.type = AttrDef::Type::String;
    else if (type == "ENUM") d.type = AttrDef::Type::Enum;
    else return fail(peek().line, "unknown attribute type " + text::quoted(type));
    // For ENUM only the quoted labels are kept, in order, with commas skipped; for other types the
    // range numbers and their signs are consumed and dropped.
    if (d.type == AttrDef::Type::Enum) {
      while (peek().kind == Tok::String || at_punct(',')) {
        const Token& tok = next();
        if (tok.kind == Tok::String) d.labels.push_back(unescape(tok.text));
      }
    } else {
      while (peek().kind == Tok::Number || at_punct('-') || at_punct('+')) next();
    }
    MORVEK_TRY(end_statement());
    file_.attr_defs.push_back(std::move(d));
    return {};
  }

  Status attr_default() {
    next();
    AttrDefault d;
    MORVEK_ASSIGN(d.name, string("an attribute name"));
    // No object is named here; the value follows the name directly.
    MORVEK_ASSIGN(d.value, attr_value());
    MORVEK_TRY(end_statement());
    file_.attr_defaults.push_back(std::move(d));
    return {};
  }

  Status attr() {
    next();
    Attr a;
    MORVEK_ASSIGN(a.name, string("an attribute name"));
    MORVEK_ASSIGN(a.object, object_type());
    MORVEK_TRY(object_ref(a.object, a.id, a.item));
    MORVEK_ASSIGN(a.value, attr_value());
    MORVEK_TRY(end_statement());
    file_.attrs.push_back(std::move(a));
    return {};
  }

  Status value_table() {
    next();
    // A message id is always a number, so an identifier here marks the table of an environment
    // variable; that table is skipped up to the end of the statement.
    if (peek().kind == Tok::Ident) {  // an environment variable's table
      next();
      while (peek().kind == Tok::Number || peek().kind == Tok::String || at_punct('-') || at_punct('+')) next();
      return end_statement();
    }
    ValueTable v;
    MORVEK_ASSIGN(v.id, message_id());
    MORVEK_ASSIGN(v.signal, ident("a signal name"));
    // Pairs run until ';', End, or an identifier that starts a line, so "VAL_ 100 Gear 0 \"P\" 1
    // \"R\" -1 \"Err\" ;" gives (0,P), (1,R), (-1,Err).
    while (!at_punct(';') && peek().kind != Tok::End && !(peek().line_start && peek().kind == Tok::Ident)) {
      MORVEK_ASSIGN(const std::int64_t raw, sint("a raw value"));
      MORVEK_ASSIGN(std::string label, string("a value label"));
      v.pairs.emplace_back(raw, std::move(label));
    }
    MORVEK_TRY(end_statement());
    file_.value_tables.push_back(std::move(v));
    return {};
  }

  Status value_type() {
    next();
    ValueType v;
    MORVEK_ASSIGN(v.id, message_id());
    MORVEK_ASSIGN(v.signal, ident("a signal name"));
    // The colon is optional, and the number is stored as written without checking its range.
    if (at_punct(':')) next();
    MORVEK_ASSIGN(v.type, uint("a value type"));
    MORVEK_TRY(end_statement());
    file_.value_types.push_back(std::move(v));
    return {};
  }

  Status mux_values() {
    next();
    MuxValues v;
    MORVEK_ASSIGN(v.id, message_id());
    MORVEK_ASSIGN(v.signal, ident("a signal name"));
    MORVEK_ASSIGN(v.multiplexor, ident("a multiplexor name"));
    // At least one range is required; each "lo-hi" lexes as Number, '-', Number, so "0-3,5-5"
    // gives (0,3) and (5,5).
    while (true) {
      MORVEK_ASSIGN(const std::uint64_t lo, uint("a range"));
      MORVEK_TRY(punct('-'));
      MORVEK_ASSIGN(const std::uint64_t hi, uint("a range end"));
      v.ranges.emplace_back(lo, hi);
      if (!at_punct(',')) break;
      next();
    }
    MORVEK_TRY(end_statement());
    file_.mux_values.push_back(std::move(v));
    return {};
  }

  // Always ends with an End token, which peek and next depend on.
  std::vector<Token> t_;
  // Never moves past the last index, the End token.
  std::size_t pos_ = 0;
  // Filled by the readers in source order and moved out by run.
  File file_;
};

}  // namespace

Result<File> parse(std::string_view text) {
  // A tokenizing error is returned before any parsing starts.
  MORVEK_ASSIGN(std::vector<Token> tokens, tokenize(text));
  return Parser(std::move(tokens)).run();
}

}  // namespace morvek_core::dbc::parser

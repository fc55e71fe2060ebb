/*
 * Turns documents into MessagePack maps for storage, deflated where that pays, and turns stored
 * bytes back into JSON text, a DOM value or the text of chosen members. encode_stored builds the
 * plain map; StoredPacker::pack may wrap it as mark, version, length and raw deflate stream, and
 * unpack_stored undoes that or passes unmarked data through. decode_stored and stored_to_json
 * unpack for themselves, while stored_texts expects the plain map. The quick readers move one
 * Reader cursor forward over the bytes and give up on what they cannot copy exactly. Both
 * directions must use the same dictionary, since the stream does not name it.
 */
#include "stored_doc.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <quon/json/json.hpp>
#include <vector>

namespace quon::search_engine::detail {
namespace {

// Deeper values are left to the DOM path.
constexpr int kMaxDepth = 64;

// The packed form's header (docs/storage-format.md). On disk: never change.
constexpr unsigned char kPackedMark = 0xc1;
// The second byte of the packed form. unpack_stored refuses any other value, so data made with
// another dictionary is reported as unreadable instead of being inflated with this one. The mark
// before it is the one byte MessagePack leaves unassigned, so no plain map can start with it.
constexpr unsigned char kPackedVersion = 1;
// Shorter maps are left as they are: the header would eat what deflate saves.
constexpr std::size_t kMinPacked = 16;
// Deflate expands at most about 1032 times: a longer length is damage, not a document.
constexpr std::size_t kMaxInflation = 1032;

// The preset dictionary of version 1. On disk: never change (another one would be version 2). Frequent words
// go last, where deflate reaches them with the shortest distances; after the words, common field names as
// MessagePack map keys.
constexpr char kDictionaryText[] =
    "people history way art world information map two family government health system computer "
    "meat year thanks music person reading method data food understanding theory law bird "
    "literature problem software control knowledge power ability economics love internet "
    "television science library nature fact product idea temperature investment area society "
    "activity story industry media thing oven community definition safety quality development "
    "language management player variety video week security country exam movie organization "
    "equipment physics analysis policy series thought basis boyfriend direction strategy "
    "technology army camera freedom paper environment child instance month truth marketing "
    "university writing article department difference goal news audience fishing growth income "
    "marriage user combination failure meaning medicine philosophy teacher communication night "
    "chemistry disease disk energy nation road role soup advertising location success addition "
    "apartment education math moment painting politics attention decision event property "
    "shopping student wood competition distribution entertainment office population president "
    "unit category cigarette context introduction opportunity performance driver flight length "
    "magazine newspaper relationship teaching cell dealer finding lake member message phone "
    "scene appearance association concept customer death discussion housing inflation insurance "
    "mood woman advice blood effort expression importance opinion payment reality "
    "responsibility situation skill statement wealth application city county depth estate "
    "foundation grandmother heart perspective photo recipe studio topic collection depression "
    "imagination passion percentage resource setting ad agency college connection criticism "
    "debt description memory patience secretary solution administration aspect attitude "
    "director personality psychology recommendation response selection storage version alcohol "
    "argument complaint contract emphasis highway loss membership possession preparation steak "
    "union agreement cancer currency employment engineering entry interaction mixture "
    "preference region republic tradition virus actor classroom delivery device difficulty "
    "drama election engine football guidance hotel owner priority protection suggestion tension "
    "variation anxiety atmosphere awareness bath bread candidate climate comparison confusion "
    "construction elevator emotion employee employer guest height leadership mall manager "
    "operation recording sample transportation charity cousin disaster editor efficiency "
    "excitement extent feedback guitar homework leader mom outcome permission presentation "
    "promotion reflection refrigerator resolution revenue session singer tennis basket bonus "
    "cabinet childhood church clothes coffee dinner drawing hair hearing initiative judgment "
    "lab measurement mode mud orange poetry police possibility procedure queen ratio relation "
    "restaurant satisfaction sector signature significance song tooth town vehicle volume wife "
    "accident airport appointment arrival assumption baseball chapter committee conversation "
    "database enthusiasm error explanation farmer gate girl hall historian hospital injury "
    "instruction maintenance manufacturer meal perception pie poem presence proposal reception "
    "replacement revolution river son speech tea village warning winner worker writer "
    "assistance breath buyer chest chocolate conclusion contribution cookie courage dad desk "
    "drawer establishment examination garbage grocery honey impression improvement independence "
    "insect inspection inspector king ladder menu penalty piano potato profession professor "
    "quantity reaction requirement salad sister supermarket tongue weakness wedding affair "
    "ambition analyst apple assignment assistant bathroom bedroom beer birthday celebration "
    "championship cheek client consequence departure diamond dirt ear fortune friendship "
    "funeral gene girlfriend hat indication intention lady midnight negotiation obligation "
    "passenger pizza platform poet pollution recognition reputation shirt sir speaker stranger "
    "surgery sympathy tale throat trainer uncle youth time work film water money example while "
    "business study game life form air day place number part field fish back process heat hand "
    "experience job book end point type home economy value body market guide interest state "
    "radio course company price size card list mind trade line care group risk word fat force "
    "key light training name school top amount level order practice research sense service "
    "piece web boss sport fun house page term test answer sound focus matter kind soil board "
    "oil picture access garden range rate reason future site demand exercise image case cause "
    "coast action age bad boat record result section building mouse cash class nothing period "
    "plan store tax side subject space rule stock weather chance figure man model source "
    "beginning earth program chicken design feature head material purpose question rock salt "
    "act birth car dog object scale sun note profit rent speed style war bank craft half inside "
    "outside standard bus exchange eye fire position pressure stress advantage benefit box "
    "frame issue step cycle face item metal paint review room screen structure view account "
    "ball discipline medium share balance bit black bottom choice gift impact machine shape "
    "tool wind address average career culture morning pot sign table task condition contact "
    "credit egg hope ice network north square attempt date effect link post star voice capital "
    "challenge friend self shot brush couple exit front function lack living plant plastic spot "
    "summer taste theme track wing brain button click desire foot gas influence notice rain "
    "wall base damage distance feeling pair savings staff sugar target text animal author "
    "budget discount file ground lesson minute officer phase reference register sky stage stick "
    "title trouble bowl bridge campaign character club edge evening extreme gold kitchen leg "
    "rich soft south east west small large long short great little old new high low young good "
    "bad right left early late able certain public private full free whole clear hard easy "
    "strong poor common simple true real special human local general sure natural possible "
    "similar different important several various whose either neither within without against "
    "among between through during before after above below under over again further once here "
    "there when where why how all any both each few more most other some such only own same "
    "than too very can will just should now also still even back well however often always "
    "never usually especially thus therefore hence being having used made called known given "
    "taken found shown seen become a an the of and or but nor for so yet to in on at by with "
    "from into onto upon about as than like is are was were be been being am has have had do "
    "does did not no it its this that these those he him his she her they them their we us our "
    "you your i me my who whom which what whose one two three first second any some all each "
    "every other such id title body text name url date tags content description type "
    "\xa2"
    "id"
    "\xa5"
    "title"
    "\xa4"
    "body"
    "\xa4"
    "text"
    "\xa4"
    "name"
    "\xa3"
    "url"
    "\xa4"
    "date"
    "\xa4"
    "tags"
    "\xa7"
    "content"
    "\xab"
    "description"
    "\xa4"
    "type";
// The length leaves out the literal's terminating zero. Packer and unpacker must agree on the
// exact bytes, because deflate's distances count back from the end of the dictionary.
const std::string_view kDictionary(kDictionaryText, sizeof kDictionaryText - 1);

// constexpr so that the check below runs at compile time. The multiplication wraps modulo 2^64, as
// FNV-1a intends.
constexpr std::uint64_t fnv1a(const char* p, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  // Without the cast, bytes from 0x80 up (the 0xa2 before "id") would sign-extend where char is
  // signed and give another hash there.
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}
// Packed documents on disk depend on every byte of it.
static_assert(fnv1a(kDictionaryText, sizeof kDictionaryText - 1) == 7732131456186120482ull,
              "the version 1 dictionary changed");

// Length of the well-formed UTF-8 sequence at p (Unicode table 3-7), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  // The lead byte is read without a check, so p must be before end.
  const unsigned char c = p[0];
  // Tests the bound before reading, so a sequence cut off by the end of the string yields 0
  // instead of a read past it.
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  // 0xc0 and 0xc1 are left out: they could only begin overlong forms of ASCII characters.
  if (c >= 0xc2 && c <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
  // After 0xe0 a second byte below 0xa0 would be an overlong form of a character under U+0800.
  if (c == 0xe0) return cont(1, 0xa0, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef)
    return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
  // After 0xed a second byte from 0xa0 up would encode a surrogate (ed a0 80 is U+D800), which
  // UTF-8 forbids.
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2, 0x80, 0xbf) ? 3 : 0;
  // After 0xf0 a second byte below 0x90 would be an overlong form of a character under U+10000.
  if (c == 0xf0) return cont(1, 0x90, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3)
    return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  // f4 8f bf bf is U+10FFFF, the last code point, hence the upper bound 0x8f.
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  // Stray continuation bytes, 0xc0, 0xc1 and 0xf5 to 0xff end here. So would ASCII, which
  // append_string handles before it calls.
  return 0;
}

// The escapes of the JSON writer (UTF-8 passed through, other control bytes as \u00xx).
bool append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // On invalid UTF-8 this quote and the runs copied so far stay in out, so a caller that gets
  // false must discard the text.
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Start of the bytes not yet copied. Bytes that need no escape just move p on, and flush copies
  // the whole stretch from run to p with one append.
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    // Multi-byte characters are checked but stay in the run, so they are copied unchanged.
    if (c >= 0x80) {
      const std::size_t n = utf8_length(p, end);
      if (n == 0) return false;
      p += n;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    // The next run starts after the escaped byte, which has already been written in its escaped
    // form.
    run = ++p;
  }
  flush();
  out += '"';
  return true;
}

// The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters, so 24
// are enough and to_chars cannot fail for want of room.
template <class T>
void append_integer(std::string& out, T v) {
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
}

// A forward cursor over MessagePack bytes it does not own: they must outlive the reader and the
// views it hands out. There are two ways to use it. value() writes JSON and reports damage by its
// result alone, without setting failed(); container, string_value and skip walk the data and tell
// "another kind" from "damaged" through failed().
class Reader {
 public:
  explicit Reader(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), end_(p_ + data.size()) {}

  // Lets stored_to_json reject bytes left over after the top value.
  [[nodiscard]] bool done() const { return p_ == end_; }

  // Writes one value; at depth 0 also reports the "id" member.
  bool value(std::string& out, int depth, std::optional<std::string>* id_json) {
    // The depth bound limits the recursion through map and array: a value inside 64 containers is
    // at depth 64 and still passes, one level more is refused. On false, out keeps what was
    // written up to then.
    if (depth > kMaxDepth || p_ == end_) return false;
    const unsigned char t = *p_++;
    if (t <= 0x7f) {
      append_integer(out, static_cast<std::uint64_t>(t));
      return true;
    }
    if (t >= 0xe0) {
      // The byte is its own two's complement value: 0xff is -1 and 0xe0 is -32.
      append_integer(out, static_cast<std::int64_t>(static_cast<std::int8_t>(t)));
      return true;
    }
    if (t >= 0x80 && t <= 0x8f) return map(out, t & 0x0f, depth, id_json);
    if (t >= 0x90 && t <= 0x9f) return array(out, t & 0x0f, depth);
    if (t >= 0xa0 && t <= 0xbf) return string(out, t & 0x1f);
    std::uint64_t n = 0;
    switch (t) {
      case 0xc0:
        out += "null";
        return true;
      case 0xc2:
        out += "false";
        return true;
      case 0xc3:
        out += "true";
        return true;
      case 0xca: {
        if (!be(4, n)) return false;
        // be() has already made a number of the big-endian bytes, so copying that number's memory
        // gives the float in the machine's own byte order.
        const auto bits = static_cast<std::uint32_t>(n);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        append_double(out, static_cast<double>(f));
        return true;
      }
      case 0xcb: {
        if (!be(8, n)) return false;
        double d = 0;
        std::memcpy(&d, &n, sizeof d);
        append_double(out, d);
        return true;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        // The type byte gives the width: 0xcc is 1 byte, 0xcd 2, 0xce 4 and 0xcf 8.
        if (!be(std::size_t{1} << (t - 0xcc), n)) return false;
        append_integer(out, n);
        return true;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const std::size_t bytes = std::size_t{1} << (t - 0xd0);
        if (!be(bytes, n)) return false;
        // Sign-extend from the stored width.
        const int shift = static_cast<int>(64 - 8 * bytes);
        // For d0 fe the shift is 56: the left shift puts 0xfe in the top byte, where its high bit
        // is the sign, and the signed shift back gives -2.
        append_integer(out, static_cast<std::int64_t>(n << shift) >> shift);
        return true;
      }
      case 0xd9:
      case 0xda:
      case 0xdb:
        return be(std::size_t{1} << (t - 0xd9), n) && string(out, n);
      case 0xdc:
      case 0xdd:
        // Containers have no one-byte count, so the widths start at 2: 0xdc has 2 bytes and 0xdd
        // has 4.
        return be(std::size_t{2} << (t - 0xdc), n) && array(out, n, depth);
      case 0xde:
      case 0xdf:
        return be(std::size_t{2} << (t - 0xde), n) && map(out, n, depth, id_json);
      default:
        return false;  // binary, extension or a reserved byte
    }
  }

  // The walk for readers that want a few members without writing the rest: each step returns
  // false, the cursor unmoved, when the value at the cursor is of another kind; damaged data
  // sets failed() and ends the walk.
  [[nodiscard]] bool failed() const { return failed_; }

  // The element count of a map or array header.
  bool container(bool map, std::uint64_t& n) {
    // The type byte is looked at before the cursor moves, so after a false without failed() the
    // caller can try another kind at the same place.
    if (failed_ || p_ == end_) return false;
    const unsigned char t = *p_;
    if (t >= (map ? 0x80 : 0x90) && t <= (map ? 0x8f : 0x9f)) {
      ++p_;
      n = t & 0x0f;
      return true;
    }
    if (t != (map ? 0xde : 0xdc) && t != (map ? 0xdf : 0xdd)) return false;
    // From here the kind is certain, so a count that is cut short is damage and not a mismatch.
    ++p_;
    return be(t == (map ? 0xde : 0xdc) ? 2 : 4, n) || fail();
  }

  // Checks the type first because key() moves the cursor even when it refuses. Once the type fits,
  // key() can fail only on truncated data. The view points into the reader's data.
  bool string_value(std::string_view& s) {
    if (failed_ || p_ == end_) return false;
    const unsigned char t = *p_;
    if (!(t >= 0xa0 && t <= 0xbf) && !(t >= 0xd9 && t <= 0xdb)) return false;
    return key(s) || fail();
  }

  // Steps over one value of any kind, binary and extensions included.
  void skip() {
    // Counts the values still to pass instead of recursing, so deep nesting costs no stack. For
    // {"a":[1,2]} it goes 1, then 2 after the map header, 1 after the key, 2 after the array
    // header, then 1 and 0.
    std::uint64_t pending = 1;
    while (pending > 0 && !failed_) {
      // Every value takes a byte at least: more pending than bytes left is damage.
      if (pending > static_cast<std::uint64_t>(end_ - p_)) return void(fail());
      // pending is now no larger than the bytes left, and one header adds less than 2^33, so the
      // sum cannot overflow.
      --pending;
      const unsigned char t = *p_++;
      std::uint64_t n = 0;
      if (t <= 0x7f || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) continue;
      if (t >= 0x80 && t <= 0x8f) {
        // Twice the count, because keys and values are both stepped over as values. A key of any
        // type passes here.
        pending += 2 * (t & 0x0fu);
      } else if (t >= 0x90 && t <= 0x9f) {
        pending += t & 0x0fu;
      } else if (t >= 0xa0 && t <= 0xbf) {
        advance(t & 0x1fu);
      } else if (t == 0xdc || t == 0xdd) {
        if (be(t == 0xdc ? 2 : 4, n))
          pending += n;
        else
          fail();
      } else if (t == 0xde || t == 0xdf) {
        if (be(t == 0xde ? 2 : 4, n))
          pending += 2 * n;
        else
          fail();
      } else if ((t >= 0xc4 && t <= 0xc6) || (t >= 0xd9 && t <= 0xdb)) {  // binary, string
        const std::size_t bytes = std::size_t{1} << (t >= 0xd9 ? t - 0xd9 : t - 0xc4);
        if (be(bytes, n))
          advance(n);
        else
          fail();
      } else if (t >= 0xc7 && t <= 0xc9) {  // extension: length, type, data
        if (be(std::size_t{1} << (t - 0xc7), n))
          advance(n + 1);
        else
          fail();
      } else if (t >= 0xca && t <= 0xd3) {  // float, double, integers
        // Indexed from 0xca: float, double, four unsigned widths, four signed widths. 0xd1 is
        // index 7, so 2 bytes.
        static constexpr std::array<unsigned char, 10> kBytes{4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
        advance(kBytes[t - 0xca]);
      } else if (t >= 0xd4 && t <= 0xd8) {  // fixed extensions: type, then 1..16 bytes
        // 0xd8, the largest, takes 1 + 16 = 17 bytes.
        advance(1 + (std::uint64_t{1} << (t - 0xd4)));
      } else {
        // Only 0xc1, which MessagePack does not assign, falls through to here.
        fail();
      }
    }
  }

 private:
  // Returns false so that it can end a condition, as in "be(...) || fail()".
  bool fail() {
    failed_ = true;
    return false;
  }

  void advance(std::uint64_t n) {
    // Compares with the bytes left instead of computing p_ + n first, which could run past the
    // buffer for a damaged length.
    if (static_cast<std::uint64_t>(end_ - p_) < n) return void(fail());
    p_ += n;
  }

  // Reads a big-endian number: 01 2c gives 300. On false neither v nor the cursor changes, and
  // failed_ is left alone: the walk methods set it themselves. Eight bytes is the most v can hold.
  bool be(std::size_t bytes, std::uint64_t& v) {
    if (static_cast<std::size_t>(end_ - p_) < bytes) return false;
    v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | *p_++;
    return true;
  }

  bool raw_string(std::uint64_t n, std::string_view& s) {
    // The length comes from the data, so it is checked before the view is made. The view copies
    // nothing.
    if (static_cast<std::uint64_t>(end_ - p_) < n) return false;
    s = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  bool string(std::string& out, std::uint64_t n) {
    std::string_view s;
    return raw_string(n, s) && append_string(out, s);
  }

  // A map key: only strings are keys.
  bool key(std::string_view& s) {
    // Takes the type byte before judging it, so a refusal leaves the cursor moved. That is
    // harmless in map(), which gives up at once.
    if (p_ == end_) return false;
    const unsigned char t = *p_++;
    std::uint64_t n = 0;
    if (t >= 0xa0 && t <= 0xbf) {
      n = t & 0x1f;
    } else if (t >= 0xd9 && t <= 0xdb) {
      if (!be(std::size_t{1} << (t - 0xd9), n)) return false;
    } else {
      return false;
    }
    return raw_string(n, s);
  }

  // Nothing is reserved for n: a damaged huge count fails at the first missing element, since each
  // element needs a byte. Elements get no id_json, as only a member of the top map is reported.
  bool array(std::string& out, std::uint64_t n, int depth) {
    out += '[';
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (!value(out, depth + 1, nullptr)) return false;
    }
    out += ']';
    return true;
  }

  // Objects are written in key order; a map whose keys are not strictly ascending (never written
  // by this engine) is left to the DOM path, which sorts and merges them.
  bool map(std::string& out, std::uint64_t n, int depth, std::optional<std::string>* id_json) {
    out += '{';
    std::string_view previous;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view k;
      if (!key(k)) return false;
      if (i > 0) {
        // string_view compares as unsigned bytes. Strictly less also refuses a repeated key, which
        // would otherwise be written twice.
        if (!(previous < k)) return false;
        out += ',';
      }
      previous = k;
      if (!append_string(out, k)) return false;
      out += ':';
      // Where the value's JSON text will begin, so that the "id" member can be cut out of out
      // afterwards.
      const std::size_t start = out.size();
      // Must be read before value() moves the cursor past the type byte.
      const bool is_string = p_ != end_ && ((*p_ >= 0xa0 && *p_ <= 0xbf) || (*p_ >= 0xd9 && *p_ <= 0xdb));
      if (!value(out, depth + 1, nullptr)) return false;
      // Takes the text from start to the end of out, which is the value just written, quotes and
      // escapes included. An id that is not a string leaves id_json as it was.
      if (id_json != nullptr && depth == 0 && is_string && k == "id") id_json->emplace(out, start);
    }
    out += '}';
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool failed_ = false;
};

// High byte first, the order be() reads: 300 in 2 bytes is 01 2c.
void write_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Picks the shortest header: 15 members give 8f, 16 give de 00 10.
void write_map_header(std::string& out, std::size_t n) {
  if (n < 16) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0xde);
    write_be(out, n, 2);
  } else {
    out += static_cast<char>(0xdf);
    write_be(out, n, 4);
  }
}

// Picks the shortest header, counting bytes and not characters: length 31 gives bf, length 32
// gives d9 20.
void write_string(std::string& out, std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32) {
    out += static_cast<char>(0xa0 | n);
  } else if (n <= 0xff) {
    out += static_cast<char>(0xd9);
    write_be(out, n, 1);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0xda);
    write_be(out, n, 2);
  } else {
    out += static_cast<char>(0xdb);
    write_be(out, n, 4);
  }
  out.append(s);
}

}  // namespace

// Members are written in the order given. Reader::map accepts only strictly ascending keys, so the
// caller must pass them sorted for stored_to_json to work on the result. A member without a value
// stands for the id, which is written as a string in its place.
std::string encode_stored(std::span<const StoredMember> members, std::string_view id) {
  std::string data;
  write_map_header(data, members.size());
  for (const StoredMember& m : members) {
    write_string(data, m.key);
    if (m.value)
      json::Value::to_msgpack(*m.value, nlohmann::detail::output_adapter<char>(data));
    else
      write_string(data, id);
  }
  return data;
}

namespace {

// The blocks a copy of a deflate stream takes, kept for the next copy: else each document's copy
// goes through malloc and free for a few large blocks, which costs as much as the copy.
struct DeflateBlocks {
  // A block is in exactly one of the two lists, with its size beside it, because zlib hands back
  // just the pointer.
  std::vector<std::pair<void*, std::size_t>> live;
  std::vector<std::pair<void*, std::size_t>> spare;

  DeflateBlocks() = default;
  // A copy would hold the same pointers, and both destructors would free them.
  DeflateBlocks(const DeflateBlocks&) = delete;
  DeflateBlocks& operator=(const DeflateBlocks&) = delete;
  ~DeflateBlocks() {
    for (auto& [block, size] : live) std::free(block);
    for (auto& [block, size] : spare) std::free(block);
  }

  // zlib's allocation callback; opaque is the pool set in StoredPacker's constructor. Only a spare
  // block of exactly the size asked for is reused, which works because copies of one stream ask
  // for the same sizes each time.
  static voidpf take(voidpf opaque, uInt items, uInt size) {
    auto& self = *static_cast<DeflateBlocks*>(opaque);
    // Widened before multiplying, so the product is not cut to the width of uInt.
    const std::size_t bytes = std::size_t{items} * size;
    void* block = nullptr;
    auto it =
        std::find_if(self.spare.begin(), self.spare.end(), [&](const auto& b) { return b.second == bytes; });
    if (it != self.spare.end()) {
      block = it->first;
      self.spare.erase(it);
    } else {
      block = std::malloc(bytes);
      // zlib reports this as a memory error, and the packer then leaves documents plain.
      if (block == nullptr) return Z_NULL;
    }
    self.live.emplace_back(block, bytes);
    return block;
  }

  // Moves the block to the spare list instead of freeing it; memory goes back when the pool is
  // destroyed. A pointer the pool does not hold is ignored.
  static void give(voidpf opaque, voidpf block) {
    auto& self = *static_cast<DeflateBlocks*>(opaque);
    auto it =
        std::find_if(self.live.begin(), self.live.end(), [&](const auto& b) { return b.first == block; });
    if (it == self.live.end()) return;
    self.spare.push_back(*it);
    self.live.erase(it);
  }
};

}  // namespace

// Setting the dictionary hashes all of it: the stream with it set is kept, and each document's
// stream starts as a copy of it (which takes its blocks from the same pool).
struct StoredPacker::Stream {
  // Both streams keep a pointer to this pool (deflateCopy copies it), so its address must not
  // change while either is in use.
  DeflateBlocks blocks;
  z_stream primed{};
  z_stream z{};
  // True while primed is initialised and has the dictionary set; false makes pack() return its
  // input.
  bool ok = false;
  // True while z owns a copy that still needs deflateEnd.
  bool copied = false;
};

StoredPacker::StoredPacker() : stream_(std::make_unique<Stream>()) {
  z_stream& p = stream_->primed;
  p.zalloc = &DeflateBlocks::take;
  p.zfree = &DeflateBlocks::give;
  p.opaque = &stream_->blocks;
  // The negative window size asks for a raw stream with a 32 KiB window, without zlib's header or
  // checksum. inflateInit2 in unpack_stored must be given the same value.
  stream_->ok = deflateInit2(&p, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (stream_->ok && deflateSetDictionary(&p, reinterpret_cast<const Bytef*>(kDictionary.data()),
                                          static_cast<uInt>(kDictionary.size())) != Z_OK) {
    // Ended here and marked not ok, so that the destructor does not end it a second time.
    deflateEnd(&p);
    stream_->ok = false;
  }
}

StoredPacker::~StoredPacker() {
  // The flags keep deflateEnd away from a stream that was not set up. Both calls hand blocks back
  // to the pool, which is destroyed later, with stream_.
  if (stream_->copied) deflateEnd(&stream_->z);
  if (stream_->ok) deflateEnd(&stream_->primed);
}

std::string StoredPacker::pack(std::string plain) {
  // Every obstacle in this method leads to the plain form, which is valid to store too, so callers
  // see no errors. The upper limit is what zlib's avail_in can hold.
  if (!stream_->ok || plain.size() < kMinPacked || plain.size() > std::numeric_limits<uInt>::max())
    return plain;
  z_stream& z = stream_->z;
  // The last document's copy is ended just before the next one is made, so that its blocks are
  // spare when deflateCopy asks for the same sizes. primed itself is never fed data and stays
  // ready to copy.
  if (stream_->copied) deflateEnd(&z);
  stream_->copied = deflateCopy(&z, &stream_->primed) == Z_OK;
  if (!stream_->copied) return plain;
  std::string out;
  out += static_cast<char>(kPackedMark);
  out += static_cast<char>(kPackedVersion);
  // The plain length in groups of 7 bits, lowest first, with the high bit set on all but the last
  // byte: 300 becomes ac 02.
  for (std::uint64_t n = plain.size();; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>((n & 0x7f) | 0x80);
  }
  const std::size_t header = out.size();
  // Packing pays only when it is shorter; deflate stops where the plain form would be as long.
  if (plain.size() <= header) return plain;
  out.resize(plain.size());
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + header);
  z.avail_out = static_cast<uInt>(out.size() - header);
  // With too little room deflate does not reach the stream's end, and the untouched input is
  // returned. The unfinished copy is ended by the next pack() or the destructor.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return plain;
  out.resize(header + z.total_out);
  return out;
}

std::optional<std::string_view> unpack_stored(std::string_view data, std::string& buffer) {
  // Unmarked data, empty included, is returned as a view of itself, with buffer unused. Packed
  // data comes back as a view of buffer. The caller must therefore keep both alive as long as the
  // result.
  if (data.empty() || static_cast<unsigned char>(data[0]) != kPackedMark) return data;
  // Mark, version and at least one length byte.
  if (data.size() < 3 || static_cast<unsigned char>(data[1]) != kPackedVersion) return std::nullopt;
  std::size_t pos = 2;
  std::uint64_t size = 0;
  for (int shift = 0;; shift += 7) {
    // Accepts nine length bytes at most (shifts 0 to 56), so a shift never reaches the width of
    // size.
    if (pos >= data.size() || shift > 56) return std::nullopt;
    const auto b = static_cast<unsigned char>(data[pos++]);
    size |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  const std::size_t packed = data.size() - pos;
  // Checked before buffer is resized, so a damaged length cannot demand huge memory: 10 packed
  // bytes allow at most 10 * 1032 + 64 = 10384.
  if (size == 0 || size > std::numeric_limits<uInt>::max() || size > packed * kMaxInflation + 64)
    return std::nullopt;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  // A raw stream names no dictionary: it is set before inflating.
  int rc = inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(kDictionary.data()),
                                static_cast<uInt>(kDictionary.size()));
  buffer.resize(static_cast<std::size_t>(size));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
  z.avail_in = static_cast<uInt>(packed);
  z.next_out = reinterpret_cast<Bytef*>(buffer.data());
  z.avail_out = static_cast<uInt>(buffer.size());
  if (rc == Z_OK) rc = inflate(&z, Z_FINISH);
  // The stream must end, fill exactly the stated length and use up all input. A raw stream has no
  // checksum, so these are the tests for truncated or extra data.
  const bool whole = rc == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return std::string_view(buffer);
}

json::Value decode_stored(std::string_view data) {
  std::string buffer;
  const auto plain = unpack_stored(data, buffer);
  // The same kind of value from_msgpack gives on bad input with exceptions off, so callers have
  // one failure to test for. Its strict flag also rejects bytes after the value.
  if (!plain) return json::Value::value_t::discarded;
  return json::Value::from_msgpack(plain->begin(), plain->end(), true, false);
}

void append_double(std::string& out, double d) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  // The library's own shortest round-trip conversion: 1.0 is written as "1.0", so it stays a
  // floating-point number when read back. It needs a finite argument and adds no terminating zero.
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
  out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

bool stored_to_json(std::string& out, std::string_view data, std::optional<std::string>* id_json) {
  std::string buffer;
  const auto plain = unpack_stored(data, buffer);
  if (!plain) return false;
  // The reader points into data or buffer, so buffer has to live until the value is written.
  Reader r(*plain);
  // On false, out may already hold part of the document, and id_json may be set; the caller must
  // discard both.
  return r.value(out, 0, id_json) && r.done();
}

std::vector<std::string> stored_texts(std::string_view map, std::span<const std::string_view> names) {
  // One text per name, in the order of names. A name that is missing, or whose value holds no
  // string, keeps an empty text.
  std::vector<std::string> out(names.size());
  Reader r(map);
  std::uint64_t members = 0;
  // Anything but a map gives empty texts, a document that is still packed included.
  if (!r.container(true, members)) return out;
  for (std::uint64_t m = 0; m < members && !r.failed(); ++m) {
    std::string_view key;
    // A key that is not a string, or is damaged, ends the walk; texts found before it are still
    // returned.
    if (!r.string_value(key)) return out;
    // The first match wins, so a name listed twice fills its first slot alone.
    const std::size_t w =
        static_cast<std::size_t>(std::find(names.begin(), names.end(), key) - names.begin());
    if (w == names.size()) {
      // The value has to be stepped over, or it would be taken for the next key.
      r.skip();
      continue;
    }
    std::string_view s;
    std::uint64_t n = 0;
    if (r.string_value(s)) {
      out[w] = std::string(s);
    } else if (r.container(false, n)) {
      // Strings are joined by newlines and other elements passed over: ["a", 3, "b"] gives "a\nb".
      // Strings inside nested arrays or maps are not collected.
      for (std::uint64_t i = 0; i < n && !r.failed(); ++i) {
        if (r.string_value(s)) {
          if (!out[w].empty()) out[w] += '\n';
          out[w] += s;
        } else {
          r.skip();
        }
      }
    } else {
      // Neither call above moved the cursor for a number, boolean, null or map, so the value is
      // still there to be skipped.
      r.skip();
    }
  }
  return out;
}

}  // namespace quon::search_engine::detail

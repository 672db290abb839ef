// The JSON line of a finished range: member order, escaping of user texts, UTC time, system names.
#include "files/json_results.hpp"

#include <sys/utsname.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence at s, or 0 when there is none; then
// *broken is the length of the longest start of a sequence that could still
// have been well-formed (at least 1), which is replaced as one unit.
size_t utf8_sequence(const unsigned char* s, size_t n, size_t* broken) {
  const unsigned char lead = s[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *broken = 1;
    return 0;
  }
  // i counts the bytes accepted so far, the lead included. For E2 82 followed by a quote the loop
  // stops at i = 2, so *broken is 2 and the caller reads the quote again as a character of its
  // own. Text that ends inside a sequence stops the same way, at n.
  size_t i = 1;
  for (; i < len && i < n; i++) {
    const unsigned char c = s[i];
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
  }
  if (i == len) return len;
  *broken = i;
  return 0;
}

void append_member_name(std::string& out, const char* name) {
  // The last character decides about the comma: right after an opening brace none is written. The
  // caller must therefore have put '{' into out already, as back() needs a non-empty string. The
  // name is copied without escaping, so it has to be plain text.
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void append_text_member(std::string& out, const char* name, const std::string& value) {
  append_member_name(out, name);
  json_append_string(out, value.data(), value.size());
}

}  // namespace

void json_append_string(std::string& out, const char* text, size_t len) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  out += '"';
  size_t i = 0;
  while (i < len) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      i++;
    } else {
      size_t broken = 0;
      // Passing len - i keeps the check inside the text. Plain ASCII comes back as length 1 and is
      // copied like any longer sequence; a broken one moves i on by at least 1, so the loop always
      // ends.
      const size_t n = utf8_sequence(s + i, len - i, &broken);
      if (n == 0) {
        out += "\\ufffd";
        i += broken;
      } else {
        out.append(text + i, n);
        i += n;
      }
    }
  }
  out += '"';
}

std::string decimal_text(uint128 v) {
  // The largest 128-bit value has 39 digits, so 40 places are enough without a terminator. The
  // digits come out lowest first and are copied backwards below; the do loop runs once even for 0,
  // which gives "0".
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out;
  while (n > 0) out += digits[--n];
  return out;
}

std::string utc_timestamp(time_t t) {
  struct tm utc;
  char text[32];
  // A time that cannot be converted gives an empty text, and the JSON line then carries an empty
  // timestamp rather than none.
  if (gmtime_r(&t, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0) return "";
  return text;
}

void system_names(std::string* os, std::string* architecture) {
  struct utsname u;
  if (uname(&u) != 0) {
    *os = *architecture = "unknown";
    return;
  }
  *os = u.sysname;
  *architecture = u.machine;
}

json_result json_result_of(const range& range) {
  // The braces zero the members without an initializer, so when, factor_count and range_complete
  // have defined values until the caller sets them.
  json_result r{};
  r.exponent = range.exponent;
  r.worktype = range.form->json_worktype;
  if (range.form->json_number_form != nullptr) r.number_form = range.form->json_number_form;
  r.bit_lo = range.bit_min;
  r.bit_hi = range.bit_max;
  r.begin_k = range.k_min;
  r.end_k = range.k_max;
  r.kernel = range.label;
  r.aid = range.id.c_str();  // an identifier with a NUL byte ends there, as in the records before
  return r;
}

std::string json_result_line(const json_result& r) {
  std::string out = "{";
  append_text_member(out, "timestamp", utc_timestamp(r.when));
  char number[24];
  std::snprintf(number, sizeof number, "%" PRIu64, r.exponent);
  append_text_member(out, "exponent", number);
  if (!r.number_form.empty()) append_text_member(out, "numberform", r.number_form);
  append_text_member(out, "worktype", r.worktype);
  // The status follows the count and not the list. After a restart the list can hold fewer texts
  // than factors were counted, even none, and the status is still "F".
  const bool found = r.factor_count > 0;
  append_text_member(out, "status", found ? "F" : "NF");
  append_member_name(out, "bitlo");
  out += std::to_string(r.bit_lo);
  append_member_name(out, "bithi");
  out += std::to_string(r.bit_hi);
  // Quoted, a k keeps all its digits even for a reader that holds JSON numbers as doubles, which
  // are exact only up to 2^53.
  append_text_member(out, "begink", decimal_text(r.begin_k));
  append_text_member(out, "endk", decimal_text(r.end_k));
  append_member_name(out, "rangecomplete");
  out += r.range_complete ? "true" : "false";
  if (found) {
    append_member_name(out, "factors");
    out += '[';
    for (size_t i = 0; i < r.factors.size(); i++) {
      if (i > 0) out += ',';
      json_append_string(out, r.factors[i].data(), r.factors[i].size());
    }
    out += ']';
  }
  append_member_name(out, "program");
  // This brace also makes append_member_name leave out the comma before "name"; once the object is
  // closed, the next member gets one again.
  out += '{';
  append_text_member(out, "name", "korvix");
  append_text_member(out, "version", r.version);
  append_text_member(out, "kernel", r.kernel);
  out += '}';
  if (!r.user.empty()) append_text_member(out, "user", r.user);
  if (!r.computer.empty()) append_text_member(out, "computer", r.computer);
  if (!r.aid.empty() && r.aid != "N/A") append_text_member(out, "aid", r.aid);
  append_member_name(out, "os");
  out += '{';
  append_text_member(out, "os", r.os);
  append_text_member(out, "architecture", r.architecture);
  out += '}';
  out += '}';
  return out;
}

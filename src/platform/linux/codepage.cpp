#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>

#include "base/utf8.h"
#include "platform/process.h"

namespace platform {

namespace {

// The charset of the locale the environment asks for, without touching the
// process-wide locale.
std::string LocaleCharset() {
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (!loc) return "";
  std::string cs = ::nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  return cs;
}

}  // namespace

std::optional<std::string> ConvertCodePage(std::string_view bytes, std::string_view codePage) {
  std::string charset(codePage);
  if (charset.empty()) charset = LocaleCharset();
  if (!charset.empty() && charset.find_first_not_of("0123456789") == std::string::npos) charset = "CP" + charset;
  if (charset.empty()) return std::nullopt;
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;

  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buf[4096];
  bool lastWasBad = false;
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = ::iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, static_cast<size_t>(o - buf));
    if (o != buf) lastWasBad = false;
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or a truncated sequence at the end: one replacement per run of bad bytes.
    if (!lastWasBad) base::utf8::Append(out, base::utf8::kReplacement);
    lastWasBad = true;
    ++in;
    --inLeft;
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace platform

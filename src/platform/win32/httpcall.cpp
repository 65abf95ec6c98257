/*
 * Performs one HTTP request with synchronous WinHTTP calls and turns the answer or the failure
 * into a result. Run opens session, connection and request in that order, sets the options, sends,
 * then reads status, headers and body. Abort may come from another thread at any moment and closes
 * the request under a blocked Run. The mutex guards the handles and the abort flag but is not held
 * during network calls, since Abort could not get in otherwise. Connection and session stay open
 * until the object is destroyed.
 */
#include "platform/httpcall.h"

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <mutex>

#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// WinHTTP's own error codes have their texts in winhttp.dll, not the system's
// table; the common ones are worded here as on other systems, since not every
// system ships those texts.
std::string WinHttpErrorText(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused or host unreachable";
    case ERROR_WINHTTP_TIMEOUT:
      return "i/o timeout";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset by peer";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "no such host";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "operation cancelled";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed HTTP response";
    default:
      break;
  }
  // Codes outside WinHTTP's range come from the system and have their texts there.
  if (err < WINHTTP_ERROR_BASE || err > WINHTTP_ERROR_LAST) return win32::ErrorText(err);
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = win32::Narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // System messages end in a full stop and a line break, which would look odd inside a longer
  // error text.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "winhttp error " + std::to_string(err);
  // Lowers the first letter to fit after a prefix: "The server" becomes "the server", while "SSL
  // error" keeps its capitals because the second letter is one too.
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Picks out the codes that concern the secure channel or a certificate, so that Run can report
// them as "tls:" whichever step they surface in.
bool TlsFailure(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

class WinHttpCall final : public HttpCall {
 public:
  ~WinHttpCall() override { CloseAll(); }

  base::Result<HttpCallAnswer> Run(const HttpCallRequest& r) override {
    // An IPv6 address needs brackets to set its colons apart from the port: "::1" with 443 gives
    // "[::1]:443".
    const std::string hostPort = (r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host) + ":" +
                                 std::to_string(r.port);
    // Words the error for a failed step. It takes mu_ through Aborted, so it must not be called
    // with the lock held; the locked blocks below return base::Fail directly.
    auto fail = [&](std::string_view step, DWORD err) -> base::Result<HttpCallAnswer> {
      // Asked first, because a handle closed by Abort makes the pending call fail with a code that
      // would otherwise be reported as a network error.
      if (Aborted()) return base::Fail("operation aborted");
      if (err == ERROR_WINHTTP_NAME_NOT_RESOLVED) return base::Fail("dial tcp: lookup " + r.host + ": " + WinHttpErrorText(err));
      // WinHTTP connects within the send call, so a connection error in the "write" step is
      // reported as a failed connect. In the "read" step it remains "read: connection reset by
      // peer".
      if (err == ERROR_WINHTTP_CANNOT_CONNECT || (err == ERROR_WINHTTP_CONNECTION_ERROR && step == "write")) {
        return base::Fail("dial tcp " + hostPort + ": connect: " + WinHttpErrorText(err));
      }
      if (TlsFailure(err)) return base::Fail("tls: " + WinHttpErrorText(err));
      return base::Fail(std::string(step) + ": " + WinHttpErrorText(err));
    };
    {
      std::lock_guard lock(mu_);
      if (aborted_) return base::Fail("operation aborted");
      // No proxy and nothing kept between calls: the request goes where it says.
      session_ = ::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!session_) return fail("open", ::GetLastError());
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000;  // TLS 1.2 and 1.3
    // An older system rejects the whole set when it does not know one of the flags, so TLS 1.2 is
    // then asked for alone.
    if (!::WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system without TLS 1.3
      ::WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    // Used without the lock once made: Abort may close it, and the call then fails.
    HINTERNET req = nullptr;
    {
      std::lock_guard lock(mu_);
      // An Abort since the first check found no request to close and only set the flag. Testing it
      // under the same lock that creates the request leaves no gap between the two.
      if (aborted_) return base::Fail("operation aborted");
      connect_ = ::WinHttpConnect(session_, win32::Widen(r.host).c_str(), r.port, 0);
      if (connect_) {
        // The escape flags make WinHTTP send path and query as they are, without encoding them
        // again.
        request_ = ::WinHttpOpenRequest(connect_, win32::Widen(r.method).c_str(), win32::Widen(r.path).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        (r.tls ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                            WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
        // Run goes on with this copy, as Abort sets request_ to null.
        req = request_;
      }
    }
    if (!req) return fail("open", ::GetLastError());
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // With these off, a redirect or a 401 comes back to the caller as the answer itself.
    DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD noLogon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    ::WinHttpSetOption(req, WINHTTP_OPTION_AUTOLOGON_POLICY, &noLogon, sizeof noLogon);
    // Each step may take what is left until the deadline, and a little more:
    // the caller ends the call at the deadline itself (Abort), so these limits
    // only make sure a stack that does not let go at once still returns.
    const auto left = r.deadline - std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A deadline 30 s away gives 35000 ms, one that passed 10 s ago gives 1. The lower bound
    // matters because WinHTTP takes 0 as no limit at all; the upper one, a day, fits an int.
    const int ms = static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 1, 24LL * 3600 * 1000));
    ::WinHttpSetTimeouts(req, ms, ms, ms, ms);
    // Waiting for the answer's head has a limit of its own (90 s by default).
    DWORD headMs = static_cast<DWORD>(ms);
    ::WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs, sizeof headMs);

    std::wstring headers;
    for (const auto& [k, v] : r.headers) headers += win32::Widen(k + ": " + v + "\r\n");
    // Without a body WinHTTP may send no length, so a request that has an empty one states it.
    if (r.hasBody && r.body.empty()) headers += L"Content-Length: 0\r\n";
    if (!headers.empty() &&
        !::WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return fail("write", ::GetLastError());
    }
    const DWORD bodyLen = static_cast<DWORD>(r.body.size());
    // Head and body go out in this one call, straight from the memory of r, which must stay
    // unchanged until Run returns.
    if (!::WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              bodyLen ? const_cast<char*>(r.body.data()) : WINHTTP_NO_REQUEST_DATA, bodyLen, bodyLen,
                              0)) {
      return fail("write", ::GetLastError());
    }
    if (!::WinHttpReceiveResponse(req, nullptr)) return fail("read", ::GetLastError());

    HttpCallAnswer answer;
    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail("read", ::GetLastError());
    }
    answer.status = static_cast<int>(status);
    DWORD rawSize = 0;
    ::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &rawSize,
                          WINHTTP_NO_HEADER_INDEX);
    // The query above has no buffer, so it fails by design and only leaves the needed size. Sizes
    // are in bytes: 200 bytes are 100 wide characters here.
    if (rawSize > 0) {
      std::wstring raw(rawSize / sizeof(wchar_t) + 1, L'\0');
      // If this fails, the answer merely has no headers; status and body are still delivered.
      if (::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                &rawSize, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(rawSize / sizeof(wchar_t));
        ParseHeaders(win32::Narrow(raw), answer.headers);
      }
    }
    if (r.method == "HEAD") return answer;
    std::string chunk(16 * 1024, '\0');
    for (;;) {
      DWORD got = 0;
      if (!::WinHttpReadData(req, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) {
        return fail("read", ::GetLastError());
      }
      if (got == 0) break;
      // Checked before appending, so the body does not grow past the limit. With a limit of 100
      // and 90 bytes held, 10 more pass and 20 fail. The separate code lets callers recognise this
      // case.
      if (answer.body.size() + got > r.maxBodyBytes) {
        return base::Fail("http: response body too large", kHttpCallBodyTooLarge);
      }
      answer.body.append(chunk.data(), got);
    }
    return answer;
  }

  void Abort() override {
    std::lock_guard lock(mu_);
    // Flag and close share one locked section, so a Run woken by the close finds the flag set. The
    // flag is not cleared again: a later Run on this object ends at once.
    aborted_ = true;
    // Closing the request ends a call waiting in it.
    if (request_) ::WinHttpCloseHandle(request_);
    request_ = nullptr;
  }

 private:
  bool Aborted() {
    std::lock_guard lock(mu_);
    return aborted_;
  }

  // The status line first, then "Name: value" lines.
  static void ParseHeaders(const std::string& raw, std::vector<std::pair<std::string, std::string>>& out) {
    // Starting at the first line break skips the status line.
    size_t pos = raw.find("\r\n");
    while (pos != std::string::npos && pos + 2 < raw.size()) {
      size_t start = pos + 2;
      size_t end = raw.find("\r\n", start);
      std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Moved on before the checks below, so that a skipped line does not repeat forever.
      pos = end;
      size_t colon = line.find(':');
      // Drops the empty line at the end and lines without a name.
      if (colon == std::string::npos || colon == 0) continue;
      std::string value = line.substr(colon + 1);
      size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t");
      // "X-A:  b " gives "X-A" and "b"; a value of blanks only becomes an empty string. Repeated
      // names stay as separate entries in their order.
      out.emplace_back(line.substr(0, colon), a == std::string::npos ? "" : value.substr(a, b - a + 1));
    }
  }

  // Closes in the reverse order of opening and skips what was not opened or what Abort has closed.
  // It runs from the destructor, so Run must have returned by then.
  void CloseAll() {
    std::lock_guard lock(mu_);
    if (request_) ::WinHttpCloseHandle(request_);
    if (connect_) ::WinHttpCloseHandle(connect_);
    if (session_) ::WinHttpCloseHandle(session_);
    request_ = connect_ = session_ = nullptr;
  }

  std::mutex mu_;
  HINTERNET session_ = nullptr, connect_ = nullptr, request_ = nullptr;
  bool aborted_ = false;
};

}  // namespace

std::unique_ptr<HttpCall> HttpCall::Make() { return std::make_unique<WinHttpCall>(); }

}  // namespace platform

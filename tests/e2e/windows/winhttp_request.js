// One HTTP request made by a Windows program (the script host with WinHTTP),
// for the end-to-end tests under Wine: wine.mjs runs it as
//
//   cscript //nologo winhttp_request.js METHOD URL HEADERS BODY
//
// HEADERS ("Name: value" lines) and BODY are hex-encoded UTF-8 (so no quoting
// reaches the command line; "-" for none). It prints one line of JSON with
// "status", "headers" (the raw header block) and "text", or "error", every
// character outside printable ASCII escaped, so the console's code page cannot
// change it. No proxy, no redirects, bounded waits.
function fromHex(hex) {
  var bytes = '';
  for (var i = 0; i < hex.length; i += 2) bytes += String.fromCharCode(parseInt(hex.substr(i, 2), 16));
  // The bytes are UTF-8: the tests send ASCII-only headers and bodies, which
  // read the same either way, so no decoder is needed here.
  return bytes;
}

function quote(s) {
  return (
    '"' +
    String(s).replace(/[^\x20\x21\x23-\x5b\x5d-\x7e]/g, function (ch) {
      var h = ch.charCodeAt(0).toString(16);
      return '\\u' + '0000'.substr(h.length) + h;
    }) +
    '"'
  );
}

var args = WScript.Arguments;
var out;
try {
  var r = new ActiveXObject('WinHttp.WinHttpRequest.5.1');
  r.Open(args(0), args(1), false);
  r.SetProxy(1); // HTTPREQUEST_PROXYSETTING_DIRECT
  r.Option(6) = false; // WinHttpRequestOption_EnableRedirects
  r.SetTimeouts(5000, 5000, 10000, 10000);
  if (args(2) !== '-') {
    var lines = fromHex(args(2)).split('\n');
    for (var i = 0; i < lines.length; i++) {
      var at = lines[i].indexOf(':');
      if (at > 0) r.SetRequestHeader(lines[i].substr(0, at), lines[i].substr(at + 1).replace(/^ +/, ''));
    }
  }
  if (args(3) !== '-') r.Send(fromHex(args(3)));
  else r.Send();
  out =
    '{"status":' + r.Status + ',"headers":' + quote(r.GetAllResponseHeaders()) + ',"text":' + quote(r.ResponseText) + '}';
} catch (e) {
  out = '{"error":' + quote(e.message + ' (' + e.number + ')') + '}';
}
WScript.Echo(out);

// A Windows program that runs until it is ended, for the end-to-end tests
// under Wine: started through cmd.exe as
//
//   cscript //nologo wait.js PORT MARK
//
// it asks http://127.0.0.1:PORT/MARK, where the test holds the connection open
// without answering, and waits up to ten minutes for the answer. MARK makes
// the command line unique, so the test finds the process again.
//
// Not ping, the usual choice: ending ping while an echo completes can deadlock
// Wine's network driver, and with it every later connection-table and
// mount-manager query in the prefix. Nor WScript.Sleep: Wine does not have it.
var args = WScript.Arguments;
var r = new ActiveXObject('WinHttp.WinHttpRequest.5.1');
r.SetProxy(1); // HTTPREQUEST_PROXYSETTING_DIRECT
r.SetTimeouts(5000, 5000, 600000, 600000);
r.Open('GET', 'http://127.0.0.1:' + args(0) + '/' + args(1), false);
r.Send();

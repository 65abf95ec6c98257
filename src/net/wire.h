#pragma once
// Pieces of the HTTP/1.1 wire format the server writes by hand (it frames its
// own responses; Beast only parses requests).
#include <string>
#include <string_view>

#include "net/http.h"

namespace net {

// Status line, the fields (values with CR or LF have them turned into spaces,
// fields with invalid names are dropped) and the blank line.
std::string ResponseHead(bool http10, int status, const Headers& h);
// One chunk of a chunked body.
void AppendChunk(std::string& out, std::string_view data);
// The content type guessed for a body the handler did not label.
std::string SniffContentType(std::string_view body);
// "Mon, 02 Jan 2006 15:04:05 GMT" for now; computed once a second.
std::string HTTPDate();
// False when a "%" in the target is not followed by two hex digits.
bool ValidTargetEscapes(std::string_view target);
std::string LowerFirst(std::string s);

}  // namespace net

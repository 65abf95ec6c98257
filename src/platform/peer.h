#pragma once
// Who is at the other end of a loopback TCP connection. Both ends live on this
// machine, so the kernel knows the user that owns the client's socket; the
// control panel answers only its own user.
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The id of the user this process runs as ("1000"; a SID on Windows).
std::string CurrentUser();

// The user owning the client socket of the connection between `client` (the
// peer, "127.0.0.1:53122" or "[::1]:53122") and `server` (our end). Fails when
// no such connection is known (it has gone) or the system cannot say.
base::Result<std::string> LoopbackPeerUser(std::string_view client, std::string_view server);

// Whether process `pid` holds the client socket of that connection: how the
// program tells its own tunnel client's connections from any other local
// program's. False when it does not, or when the system cannot say.
bool LoopbackPeerIsProcess(std::string_view client, std::string_view server, int pid);

}  // namespace platform

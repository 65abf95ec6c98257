#!/bin/sh
# The start-up floor: the cheapest process that answers an MCP initialize, a shell
# with a canned reply. The SDK client puts the request id last in its message.
IFS= read -r line
id=${line##*\"id\":}
id=${id%%[,\}]*}
printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"floor","version":"0"}}}\n' "$id"
exec cat >/dev/null

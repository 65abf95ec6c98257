#pragma once
// The tunnel providers' public domains, in one place: which hosts a tunnel may
// hand out, and which of the providers' own hosts never count as a tunnel.
#include <array>
#include <string_view>

namespace tunnel {

// Quick tunnels get a random name under this domain.
inline constexpr std::string_view quickTunnelDomain = "trycloudflare.com";

// Domains cpolar serves tunnels under (free, paid and regional ones).
inline constexpr std::array<std::string_view, 6> cpolarDomainSuffixes = {
    ".cpolar.top", ".cpolar.cn", ".cpolar.io", ".cpolar.com", ".cpolar.vip", ".cpolar.club",
};

// cpolar's own dashboard and web site: never a tunnel.
inline constexpr std::array<std::string_view, 2> cpolarServiceHosts = {
    "dashboard.cpolar.com",
    "www.cpolar.com",
};

// NATAPP's own web site and its bare domain: never a tunnel.
inline constexpr std::array<std::string_view, 2> natappServiceHosts = {
    "natapp.cn",
    "www.natapp.cn",
};

// Cloudflare Access team domains are "<team>." + this.
inline constexpr std::string_view accessTeamDomain = "cloudflareaccess.com";

// One DNS label as names here must be written: "^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$".
bool ValidDNSLabel(std::string_view label);

// True for "https://" + a public DNS name and nothing else: no user, port,
// path, query or fragment, lower case, no IP address, at least two valid
// labels, and not a reserved or private-use domain.
bool ValidPublicOrigin(std::string_view origin);

}  // namespace tunnel

// The desktop's notification service for the end-to-end tests, on the session
// bus that DBUS_SESSION_BUS_ADDRESS names (the test's own): prints one JSON
// line once it owns org.freedesktop.Notifications, then answers each command
// line with one JSON line: "notices" lists the Notify calls recorded, "click
// <id> <action>" sends ActionInvoked. End of input ends it.
#include <iostream>
#include <sstream>
#include <string>

#include "support/session_bus.h"

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  testsupport::NotificationService service;
  std::cout << (service.Ok() ? "{\"ready\":true}" : "{\"ready\":false}") << std::endl;
  if (!service.Ok()) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "notices") {
      std::string out = "[";
      for (const auto& n : service.Notices()) {
        if (out.size() > 1) out += ",";
        out += "{\"id\":" + std::to_string(n.id) + ",\"app\":" + Quoted(n.app) + ",\"summary\":" + Quoted(n.summary) +
               ",\"body\":" + Quoted(n.body) + ",\"actions\":[";
        for (std::size_t i = 0; i < n.actions.size(); ++i) out += (i ? "," : "") + Quoted(n.actions[i]);
        out += "]}";
      }
      std::cout << out << "]" << std::endl;
    } else if (command == "click") {
      uint32_t id = 0;
      std::string action;
      in >> id >> action;
      service.Click(id, action);
      std::cout << "{\"ok\":true}" << std::endl;
    } else {
      std::cout << "{\"error\":\"unknown command\"}" << std::endl;
    }
  }
  return 0;
}

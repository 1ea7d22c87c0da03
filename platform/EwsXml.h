#pragma once

// pugixml helpers of the EWS layer: the server's namespace prefixes are its own choice, so
// elements and attributes are matched by their local name.

#include <pugixml.hpp>

#include <string_view>

namespace platform {

inline std::string_view EwsLocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first child element of that local name, or an empty node.
inline pugi::xml_node EwsChild(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && EwsLocalName(c.name()) == local) return c;
  }
  return {};
}

}  // namespace platform

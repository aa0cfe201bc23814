// A pairing link that a person pasted or typed into the window.
#pragma once

#include <string>
#include <string_view>

#include "corvel/core/error.hpp"

namespace corvel::viewer {

// The link in `text`: the white space around it (the line feed of a copied
// line, a stray space) dropped, then checked by the pairing-link parser.
// Fails with the parser's message, or "nothing pasted" for blank text.
core::Result<std::string> link_from_text(std::string_view text);

}  // namespace corvel::viewer

// The pairing link as a QR code drawn with text, for terminals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"

namespace corvel::host_cli {

// A square of modules, row by row; true is dark.
using QrModules = std::vector<std::vector<bool>>;

// The modules of `text` encoded in byte mode at error-correction level M.
core::Result<QrModules> qr_modules(std::string_view text);

// Draws `modules` with half blocks, two module rows per text line, in black on
// white whatever the terminal's colours, inside a quiet zone of `quiet`
// modules. Every line ends with a colour reset and "\n".
std::string draw_half_blocks(const QrModules& modules, int quiet = 4);

}  // namespace corvel::host_cli

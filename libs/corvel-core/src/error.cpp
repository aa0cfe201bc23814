/*
 * Builds errors from system codes, prints an error with its chain of causes, searches that chain
 * for a code, and ends the process on a fatal one.
 */
#include "corvel/core/error.hpp"

#include <cstdlib>

#include "corvel/core/log.hpp"

namespace corvel::core {

Error Error::system(int errnum) { return system(std::error_code(errnum, std::system_category())); }

Error Error::system(std::error_code code) {
  Error e(code.message());
  e.code_ = code;
  return e;
}

std::string Error::display() const {
  std::string out = text_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->text();
  }
  return out;
}

bool Error::has_code(std::error_code code) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // A zero code is skipped, so it never matches. Comparing default conditions too lets one errno
    // match across the system and generic categories.
    if (e->code_ &&
        (e->code_ == code || e->code_.default_error_condition() == code.default_error_condition())) {
      return true;
    }
  }
  return false;
}

void fatal(const Error& error) {
  log::get("corvel")->critical("{}", error.display());
  log::flush();
  std::abort();
}

}  // namespace corvel::core

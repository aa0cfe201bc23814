// Reading a pairing link back into the offer it was made from: the exact
// inverse of `PairingOffer::to_uri`.
#pragma once

#include <string_view>

#include "corvel/core/error.hpp"
#include "corvel/core/pairing/pairing.hpp"

namespace corvel::core {

// Parses "corvel://pair?h=…&p=…&f=…&t=…&n=…". Strict: the five keys appear
// once each, in this order, with nothing else; addresses are dotted-decimal
// IPv4 without leading zeros, separated by "," (an empty value is an empty
// list); the port is 1 to 65535 in plain decimal; the fingerprint is 64 and the
// token 32 lower-case hex digits; the name is percent-encoded exactly as
// `percent_encode` writes it (only the characters it leaves alone appear
// unescaped, escapes use upper-case digits) and decodes to valid UTF-8. So
// every accepted link equals `to_uri()` of the offer it yields.
//
// Errors read "invalid pairing link" over the reason ("port is not a number
// from 1 to 65535").
Result<PairingOffer> parse_pairing_link(std::string_view link);

}  // namespace corvel::core

// The ngtcp2 callbacks. They only record state on the connection (buffers,
// flags, credit, notifications); packets are read and written after
// ngtcp2_conn_read_pkt returns.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace corvel::core::transport::detail {

// One table per side, alive for the program's lifetime. Every callback's
// user data is the connection's ConnectionState.
const ngtcp2_callbacks* ngtcp2_callbacks_for(bool server);

// For `ngtcp2_crypto_conn_ref::get_conn`: the connection of a ConnectionState.
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref);

}  // namespace corvel::core::transport::detail

// ReceiveBufferSize.h - reading back the receive buffer a socket was given.
#ifndef TAVLEX_RECEIVE_BUFFER_SIZE_H
#define TAVLEX_RECEIVE_BUFFER_SIZE_H

namespace tavlex {

// Linux doubles the size asked for with SO_RCVBUF (room for its own bookkeeping) and reports
// the doubled value, capped at twice net.core.rmem_max; half of what it reports is what the
// application's data may fill.
constexpr int GrantedReceiveBuffer(int reported) { return reported / 2; }

// True when less was granted than asked for: the only case worth a warning.
constexpr bool ReceiveBufferShort(int requested, int reported) { return GrantedReceiveBuffer(reported) < requested; }

} // namespace tavlex

#endif // TAVLEX_RECEIVE_BUFFER_SIZE_H

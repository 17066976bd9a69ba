// FacadeEngine.h - the engine a facade client forwards to, held by every call that uses it.
#ifndef TAVLEX_FACADE_ENGINE_H
#define TAVLEX_FACADE_ENGINE_H

#include <memory>

class ClientCore;
class TavlexClient;

namespace tavlex {

// The client's engine as it is now, kept alive for the caller: a Connect on another thread that
// switches between multicast and unicast replaces the client's engine, and the one replaced is
// released only when the last call that took it returns.
std::shared_ptr<ClientCore> FacadeEngine(const TavlexClient& client);

} // namespace tavlex

#endif // TAVLEX_FACADE_ENGINE_H

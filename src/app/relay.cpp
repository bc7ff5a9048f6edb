// Placeholder until the relay policy lands.
#include "app/relay.h"

namespace tiervale::app {

void installPolicy(relay::RelayConfig&, const Whitelist&, notehold::RelayWrapper) {}

}  // namespace tiervale::app

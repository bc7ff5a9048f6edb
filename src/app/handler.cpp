// Placeholder until the web interface lands.
#include "app/handler.h"

namespace tiervale::app {

void registerWebRoutes(relay::Router& router, WebDeps) {
  router.handle("/", [](const relay::HttpRequest&) { return relay::htmlReply("<!DOCTYPE html>\n"); });
}

}  // namespace tiervale::app

// The web interface's routes: the invite tree page, the invite and remove actions and
// the reports page.
#pragma once

#include "app/nostr.h"
#include "app/settings.h"
#include "app/whitelist.h"
#include "notehold/store.h"
#include "relay/http.h"

namespace tiervale::app {

struct WebDeps {
  const Settings& settings;
  Whitelist& whitelist;
  notehold::Store& db;
  LookupSystem& sys;
};

// Registers "/add-to-whitelist", "/remove-from-whitelist", "/reports" and "/".
void registerWebRoutes(relay::Router& router, WebDeps deps);

}  // namespace tiervale::app

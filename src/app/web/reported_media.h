// The reports page's view of media: beside a reported event, the blobs of this relay it
// links to ("/<sha256>" in its content or tags, stored here), each with a link and, for a
// moderator with authority over one of its uploaders, the action "delete the file".
//
// The action, POST "/reports/delete-blob" with the fields "blob" (the hash) and "report",
// drops the ownerships of every uploader the moderator has authority over (the file goes
// with the last; MediaService::deleteAsModerator) and answers the report list headed by
// what it did. Refusals: 403 "failed to delete the file: not allowed: ...", 404 "... no
// such blob". NIP-86's banevent leaves media alone; this is the door for it.
//
// Thread-safety: as the components (app/web/components.h).
#pragma once

#include <optional>
#include <string>

#include "app/web/components.h"
#include "nostr/event.h"
#include "relay/http/http.h"
#include "util/html.h"

namespace tiervale::app {

// The blobs the event links to, for identity; nullopt when it links to none stored here
// (or the relay keeps no media).
std::optional<util::html::Element> reportedMediaComponent(const WebDeps& deps, const std::string& identity,
                                                          const nostr::Event& event);

relay::HttpResponse deleteReportedBlobHandler(const WebDeps& deps, const relay::HttpRequest& request);

}  // namespace tiervale::app

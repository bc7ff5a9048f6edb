#include "app/web/reported_media.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "app/media/media_service.h"
#include "app/web/login.h"
#include "app/web/report_list.h"
#include "nostr/json_write.h"
#include "relay/http/form.h"
#include "util/hex.h"

namespace tiervale::app {

using util::html::Element;

namespace {

// At most this many blobs are looked up for one event: a note is not a gallery.
constexpr size_t kMaxBlobsShown = 16;

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The hashes of "/<64 hex digits>" in text, not longer runs of hex, in lower case.
void linkedHashes(std::string_view text, std::vector<std::string>& out) {
  for (size_t slash = text.find('/'); slash != std::string_view::npos && out.size() < kMaxBlobsShown;
       slash = text.find('/', slash + 1)) {
    std::string_view rest = text.substr(slash + 1);
    if (rest.size() < 64 || !util::isHex(rest.substr(0, 64), 64)) continue;
    if (rest.size() > 64 && isHexDigit(rest[64])) continue;
    std::string hash = util::lowerHex(std::string(rest.substr(0, 64)));
    if (std::find(out.begin(), out.end(), hash) == out.end()) out.push_back(std::move(hash));
  }
}

}  // namespace

std::optional<Element> reportedMediaComponent(const WebDeps& deps, const std::string& identity,
                                              const nostr::Event& event) {
  if (!deps.media) return std::nullopt;
  std::vector<std::string> hashes;
  linkedHashes(event.content, hashes);
  for (const nostr::Tag& tag : event.tags)
    for (size_t i = 1; i < tag.size(); i++) linkedHashes(tag[i], hashes);
  Element list("div");
  list.cls("py-1");
  bool any = false;
  for (const std::string& hash : hashes) {
    auto blob = deps.media->db().GetBlob(hash);
    if (!blob.ok() || !blob->has_value()) continue;
    const notehold::BlobRecord& b = **blob;
    Element row("div");
    row.cls("flex gap-2 items-center text-sm");
    row.add(Element("a")
                .attr("href", fmt::format("/{}.{}", b.sha256, b.extension.empty() ? "bin" : b.extension))
                .attr("target", "_blank")
                .attr("rel", "noopener")
                .cls("text-mono underline")
                .text(b.sha256.substr(0, 16)));
    row.add(Element("span").text(fmt::format("{}, {} bytes", b.type, b.size)));
    const bool mayDelete = std::any_of(b.owners.begin(), b.owners.end(), [&](const std::string& owner) {
      return owner == identity || hasAuthorityOver(deps.moderator, identity, owner);
    });
    if (mayDelete) {
      std::string vals = "{\"blob\": ";
      nostr::appendWireString(vals, b.sha256);
      row.add(Element("button")
                  .attr("type", "button")
                  .attr("hx-post", "/reports/delete-blob")
                  .attr("hx-trigger", "click")
                  .attr("hx-target", "#reports")
                  .attr("hx-vals", vals + "}")
                  .cls("rounded-md text-sm font-semibold text-gray-900 shadow-sm ring-1 ring-inset ring-gray-300 "
                       "px-2 bg-white hover:bg-gray-50")
                  .text("delete the file"));
    }
    list.add(std::move(row));
    any = true;
  }
  if (!any) return std::nullopt;
  Element out("div");
  out.text("media it links to: ");
  out.add(std::move(list));
  return out;
}

relay::HttpResponse deleteReportedBlobHandler(const WebDeps& deps, const relay::HttpRequest& request) {
  std::string identity = getLoggedUser(request, deps.settings);
  std::string blob = util::lowerHex(relay::formValue(request, "blob"));
  if (!deps.media) return relay::errorReply(404, "failed to delete the file: no such blob");
  auto dropped = deps.media->deleteAsModerator(identity, blob);
  if (!dropped.ok()) {
    const util::Status& s = dropped.status();
    int status = isNotAllowed(s) ? 403 : s.is(notehold::ErrNoSuchBlob) ? 404 : 500;
    return relay::errorReply(status, "failed to delete the file: " + s.message());
  }
  auto stream = queryReports(deps, request.ctx);
  if (!stream.ok()) return relay::errorReply(500, "failed to query reports: " + stream.status().message());
  return relay::htmlReply(reportListAnswer(deps, request.ctx, identity, **stream, "media file deleted"));
}

}  // namespace tiervale::app

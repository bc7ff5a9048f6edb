// A blob's media type, sniffed from its first bytes with libmagic (the file(1) database),
// never taken from what the uploader claims; and how a type may be served.
//
// Thread-safety: every function may be called from any thread (each thread keeps its own
// libmagic handle, which is not safe to share).
#pragma once

#include <string>
#include <string_view>

namespace tiervale::app {

// The MIME type of content that starts with head ("application/octet-stream" when
// libmagic cannot tell, or is missing).
std::string sniffMediaType(std::string_view head);
// The usual file extension for head's type, without the dot ("jpg", "png"); "bin" when
// there is none.
std::string sniffExtension(std::string_view head);
// Whether a browser would run script in a document of this type opened on our origin
// (HTML, SVG, XML, JavaScript): such blobs are served as attachments in a sandbox.
bool isActiveContent(std::string_view type);

}  // namespace tiervale::app

// Form fields of a request body (application/x-www-form-urlencoded and
// multipart/form-data) and URL query-component decoding.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/http/http.h"

namespace tiervale::relay {

// Decodes a URL query component: "+" is a space, "%" and two hex digits (either case) is
// that byte. nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> decodeQueryComponent(std::string_view text);

using FormField = std::pair<std::string, std::string>;

// The fields of a body, in order, chosen by the media type of contentType:
// - urlencoded: "&"-separated name=value pairs, each decoded as a query component; a pair
//   that does not decode, or holds a ";", is skipped;
// - multipart/form-data (boundary parameter required): the parts whose Content-Disposition
//   is form-data with a name and no (or an empty) filename; a malformed body gives no
//   fields at all, and so does one of more than kMaxMultipartParts parts or with a
//   boundary longer than kMaxBoundaryLength (the standard's limit, which keeps the
//   search for it cheap);
// - any other type: no fields.
std::vector<FormField> parseFormBody(std::string_view contentType, std::string_view body);

inline constexpr size_t kMaxMultipartParts = 1000;
inline constexpr size_t kMaxBoundaryLength = 70;

// The first value of the field in the body of a POST, PUT or PATCH request; the empty
// text for any other method or when the body lacks the field.
std::string formValue(const HttpRequest& request, std::string_view name);

}  // namespace tiervale::relay

// Text from outside (a client's message, an imported line, another relay's answer) made
// safe to write to a terminal or a log: nothing in it can move the cursor, change
// colours, ring the bell or start a line of its own.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace tiervale::util {

// text with every C0 control character (line feed and tab included) and DEL written as
// \xHH, every C1 control character (U+0080 to U+009F) as \u00HH, and every byte that is
// not part of valid UTF-8 as \xHH; all else, backslashes included, unchanged.
std::string printable(std::string_view text);

}  // namespace tiervale::util

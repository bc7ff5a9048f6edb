#include "relay/http/file_body.h"

#include <unistd.h>

namespace tiervale::relay {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tiervale::relay

/*
 * Errors are shared immutable nodes; each wrap adds a node pointing at the inner one, and is()
 * walks that chain comparing pointers.
 */
#include "util/status.h"

namespace tiervale::util {

Status Status::error(std::string message) {
  return Status(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

// Wrapping an ok status still gives an error: its text is "context: " and it has no inner node.
Status Status::wrap(std::string_view context, const Status& inner) {
  std::string text(context);
  text += ": ";
  text += inner.message();
  return Status(std::make_shared<const Rep>(Rep{std::move(text), inner.rep_}));
}

const std::string& Status::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

bool Status::is(const Status& target) const {
  if (!target.rep_) return false;
  for (const Rep* r = rep_.get(); r; r = r->inner.get())
    if (r == target.rep_.get()) return true;
  return false;
}

}  // namespace tiervale::util

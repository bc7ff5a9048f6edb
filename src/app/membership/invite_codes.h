// Invite codes: single-use secrets a member hands to a newcomer, each bound to the member
// that asked for it (its inviter) and valid for a fixed time.
//
// Kept in a file beside the membership file (inviteCodesPath), rewritten whole and
// atomically after every change (atomic_file.h), mode 0600: the codes themselves are
// stored, since a member asking again is handed its oldest unused code, so the file is
// the operator's alone. As written: a compact JSON array of objects {"code", "inviter",
// "created_at", "expires_at"} (seconds), oldest first. A used code is taken out; an
// expired one is kept for one more maximum age (so that its claim is told it expired,
// not that it never existed), then dropped.
//
// Thread-safety: one mutex guards the codes and the file; every operation holds it for
// its whole step, claim's admit callback included.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"

namespace tiervale::app {

struct InviteCode {
  std::string code;
  std::string inviter;  // lower case
  int64_t createdAt = 0;
  int64_t expiresAt = 0;  // valid while now < expiresAt
};

// claim: no such code (never made, or used); or past its expiry.
extern const util::Status ErrUnknownCode;
extern const util::Status ErrExpiredCode;

// The codes' file for a membership file: "invite-codes.json" in the same directory.
std::string inviteCodesPath(const std::string& membershipPath);

// A fresh code: 24 bytes from the system's cryptographic random source, as 32 characters
// of unpadded base64url.
std::string newInviteCode();

class InviteCodes {
 public:
  // maxAge: how long a code is valid, in seconds (at least 1).
  InviteCodes(std::string path, int64_t maxAge);

  // Reads the file; a missing one holds no codes. Errors: the file system's, or
  // "decode <path>: ..." for content this class did not write. Call once, first.
  util::Status load();

  // A code for inviter at now. mayHold: how many unused, unexpired codes the inviter may
  // hold at once (nullopt: no bound); one that holds that many gets its oldest again,
  // otherwise a fresh code is made and the file written. Errors: the file system's (the
  // code is then not made).
  util::Result<std::string> issue(const std::string& inviter, std::optional<int64_t> mayHold, int64_t now);

  // Claims code at now: ErrUnknownCode or ErrExpiredCode, else admit's answer for the
  // code; when admit succeeds the code is used up and the file written. A failure to
  // write goes to written (when given) and the log: the claim has taken effect, and the
  // code is gone from memory, not from the file.
  util::Status claim(const std::string& code, int64_t now,
                     const std::function<util::Status(const InviteCode&)>& admit,
                     util::Status* written = nullptr);
  // Takes code out (a claim finished at start), writing the file when it was held.
  // Errors: the file system's.
  util::Status drop(const std::string& code, int64_t now);

  // inviter's codes that are still valid at now, oldest first.
  std::vector<InviteCode> held(const std::string& inviter, int64_t now) const;

  // Withdraws inviter's code: it admits nobody from then on. ErrUnknownCode when inviter
  // holds no such code (another's code is never touched); the file system's errors (the
  // code then stays).
  util::Status withdraw(const std::string& inviter, const std::string& code, int64_t now);

  // The code as held (used codes are not), for showing who made it.
  std::optional<InviteCode> find(const std::string& code) const;

  // The file's text for codes (oldest first), and back. decode's errors: "invalid JSON:
  // ...", "not an array of codes".
  static std::string encode(const std::vector<InviteCode>& codes);
  static util::Result<std::vector<InviteCode>> decode(std::string_view json);

 private:
  // Drops codes expired for longer than maxAge_ and writes the file. mu_ held.
  util::Status save(int64_t now);

  const std::string path_;
  const int64_t maxAge_;
  mutable std::mutex mu_;
  std::vector<InviteCode> codes_;  // guarded by mu_, oldest first
};

}  // namespace tiervale::app

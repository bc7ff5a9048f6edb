// Placeholder until the profile lookup lands.
#include "app/nostr.h"

namespace tiervale::app {

// Keeps the store pointer as given without owning it, so the store must outlive its use through
// store().
struct LookupSystem::Impl {
  notehold::Store* store;
};

std::string profileLabel(const Profile& p) { return p.name.empty() ? p.pubkey : p.name; }
LookupSystem::LookupSystem(LookupConfig, notehold::Store* store) : impl_(new Impl{store}) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
LookupSystem::~LookupSystem() = default;
Profile LookupSystem::lookupProfile(const util::Context&, const std::string& pk) { return Profile{pk, {}, {}, {}, {}, {}, {}, {}, {}, {}}; }
Profile LookupSystem::lookupProfileAndStore(const util::Context& c, const std::string& pk) { return lookupProfile(c, pk); }
notehold::Store* LookupSystem::store() const { return impl_->store; }

}  // namespace tiervale::app

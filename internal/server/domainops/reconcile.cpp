/*
 * Brings a tunnel domain's address records in Cloudflare in line with the expected ones, and
 * removes them again when the domain is deleted. Both paths first open the token and resolve the
 * zone, and stop before touching a record if either fails. Reconciliation then makes two passes:
 * one over the expected states, which fills in record IDs, and one over the previous states, which
 * uses those IDs to find leftovers. Without force, a record is deleted or given a new address when
 * both its stored ID and stored address still match, so one edited elsewhere stays.
 */
#include "internal/server/domainops/reconcile.h"

#include <algorithm>

#include "internal/platform/memory/wipe.h"

namespace qv::domainops {

namespace {

// Names the address that stands in the way. It is used when no listed record has the wanted
// address, and for each leftover record next to a correct one.
std::string blocked(const RecordState& s, std::string_view content) {
  return fmt::format(
      "{} {} already points to {} and was not created by Quorvane Tunnels. Delete it in "
      "Cloudflare, or run Verify with force=true.",
      s.Type, s.Name, content);
}

// The token lives only as long as one reconciliation or deletion.
struct secretText {
  std::string v;
  // Running in the destructor covers the early returns for a missing token or zone as well as the
  // normal end.
  ~secretText() { cleanse(v); }
};

}  // namespace

Result<std::string> openToken(const cfDeps& d, std::string_view domain_id,
                              std::string_view sealed) {
  if (sealed.empty()) return Error::New("no token");
  if (!d.Box) return Error::New("no secrets key");
  // The domain ID is part of the associated data, so it must be the same text that was given when
  // the token was sealed; a sealed token copied to another row does not fit that row's ID.
  std::string aad = "tunnel_domain:" + std::string(domain_id);
  auto opened = d.Box->Open(secretbox::View(sealed), secretbox::View(aad));
  if (!opened.ok()) return opened.error();
  std::string text(opened->begin(), opened->end());
  // Two plain copies exist besides the result, the opened buffer and the untrimmed text; each is
  // wiped as soon as the next one has been made.
  SecureWipe(opened->data(), opened->size());
  std::string out = trimText(text);
  cleanse(text);
  return out;
}

// A stored token takes precedence over the configured one. If it cannot be opened there is no
// fall-back to the configuration, so the user learns that the stored token needs replacing.
tokenAnswer domainToken(const cfDeps& d, const store::TunnelDomain& row) {
  if (!row.CloudflareTokenEnc.empty()) {
    auto t = openToken(d, row.ID, row.CloudflareTokenEnc);
    // A token that is blank after trimming is reported like one that fails to open, because
    // callers read an empty Token as "see Message".
    if (!t.ok() || t->empty()) {
      return {{},
              "The stored Cloudflare API token cannot be decrypted (was the secrets key "
              "changed?); set it again with cloudflare_api_token."};
    }
    return {std::move(*t), {}};
  }
  if (row.Origin == "config") {
    std::string t = trimText(d.ConfigToken);
    if (!t.empty()) return {std::move(t), {}};
  }
  return {{}, "No Cloudflare API token is stored for this domain; set cloudflare_api_token."};
}

void saveZone(const cfDeps& d, const Context& ctx, std::string_view domain_id,
              std::string_view zone) {
  if (!d.Store) return;
  // Reads the row afresh instead of trusting the caller's copy, which may be older than the
  // look-up; an unchanged zone then costs no write. A failed write is just logged, since the check
  // can go on with the zone it has.
  auto row = d.Store->GetTunnelDomain(ctx, domain_id);
  if (!row.ok() || row->CloudflareZone == zone) return;
  if (Error err = d.Store->SetTunnelDomainZone(ctx, domain_id, zone)) {
    d.Log.Warn("storing the Cloudflare zone failed", {{"domain", row->Domain}, {"error", err}});
  }
}

reconcileResult reconcileCloudflare(const cfDeps& d, const Context& ctx, store::TunnelDomain& row,
                                    std::vector<RecordState>& states, bool force,
                                    const std::vector<RecordState>& previous) {
  reconcileResult out;
  auto& msgs = out.Messages;
  // Declared before the client, so it is destroyed, and the token wiped, after the client is gone.
  secretText token;
  {
    tokenAnswer t = domainToken(d, row);
    if (t.Token.empty()) {
      msgs.push_back(t.Message);
      return out;
    }
    token.v = std::move(t.Token);
  }
  cfClient c(d.HTTP, token.v, d.APIBase);
  auto zone = findZone(ctx, c, row.Domain, row.CloudflareZone);
  if (!zone.ok()) {
    msgs.push_back(zone.error().Message());
    return out;
  }
  if (zone->Name != row.CloudflareZone) {
    saveZone(d, ctx, row.ID, zone->Name);
    // The caller's row gets the new zone even if storing it failed, so a later run with this row
    // starts from it.
    row.CloudflareZone = zone->Name;
  }
  const std::string& zid = zone->ID;
  const std::string& domain = row.Domain;

  for (auto& st : states) {
    // An empty value means the address is not known at present. Skipping it keeps existing records
    // from being changed on missing information.
    if (st.Value.empty()) continue;
    const std::string key = recordKey(st.Type, st.Name);
    auto listed = c.listRecords(ctx, zid, st.Type, st.Name);
    if (!listed.ok()) {
      msgs.push_back(fmt::format("Cloudflare: reading {} {} failed: {}.", st.Type, st.Name,
                                 oneLine(listed.error().Message(), 200)));
      continue;
    }
    const RecordState* prev = findState(previous, st.Type, st.Name);
    // Ownership needs the managed flag and an ID; an earlier blocked entry has neither.
    const bool prev_owned = prev && prev->Managed && !prev->RecordID.empty();
    const cfRecord* ours = nullptr;
    if (prev_owned) {
      for (const auto& r : *listed) {
        // The ID alone is not enough: if someone pointed our record elsewhere, it no longer has
        // the stored address and is treated as foreign.
        if (r.ID == prev->RecordID && sameAddr(r.Content, prev->Value)) ours = &r;
      }
    }
    const cfRecord* matching = nullptr;
    for (const auto& r : *listed) {
      if (sameAddr(r.Content, st.Value)) {
        // With several correct records the first listed one is adopted, which keeps the choice
        // independent of the rest of the list.
        matching = &r;
        break;
      }
    }
    std::vector<const cfRecord*> extras;
    for (const auto& r : *listed) {
      // Compares positions in the list, not contents, so a second record with the right address
      // does land here; the clean-up loop below passes over it.
      if (&r != matching) extras.push_back(&r);
    }
    auto dropExtra = [&](const cfRecord* r) {
      extras.erase(std::remove(extras.begin(), extras.end(), r), extras.end());
    };

    if (matching) {
      // A record that already has the right address is adopted whoever made it, without a write.
      st.Managed = true;
      st.RecordID = matching->ID;
      if (matching->Proxied) {
        // The second test covers our record when its address was already moved to the wanted one
        // by hand: ours is null then, because the content differs from the previous value, but the
        // ID still matches.
        if (matching == ours || (prev_owned && matching->ID == prev->RecordID)) {
          auto upd = c.updateRecord(ctx, zid, matching->ID, st.Value);
          if (!upd.ok()) {
            msgs.push_back(fmt::format("Cloudflare: switching {} to DNS only failed: {}.", key,
                                       oneLine(upd.error().Message(), 200)));
            out.Proxied.insert(key);
          } else {
            d.Log.Info("set Cloudflare record to DNS only", {{"domain", domain}, {"record", key}});
          }
        } else {
          out.Proxied.insert(key);
        }
      }
    } else if (listed->empty()) {
      auto created = c.createRecord(ctx, zid, st.Type, st.Name, st.Value);
      if (!created.ok()) {
        msgs.push_back(fmt::format("Cloudflare: creating {} → {} failed: {}.", key, st.Value,
                                   oneLine(created.error().Message(), 200)));
      } else {
        st.Managed = true;
        st.RecordID = created->ID;
        d.Log.Info("created Cloudflare record",
                   {{"domain", domain}, {"record", key}, {"value", st.Value}});
      }
      // Nothing was listed, so there are no extras to clean up.
      continue;
    } else if (ours) {
      auto upd = c.updateRecord(ctx, zid, ours->ID, st.Value);
      if (!upd.ok()) {
        msgs.push_back(fmt::format("Cloudflare: updating {} → {} failed: {}.", key, st.Value,
                                   oneLine(upd.error().Message(), 200)));
        continue;
      }
      st.Managed = true;
      st.RecordID = ours->ID;
      d.Log.Info("updated Cloudflare record",
                 {{"domain", domain}, {"record", key}, {"value", st.Value}});
      // The listed copy still shows the old address. Left in extras, it would match the previous
      // ID and value below, and the record just updated would be deleted.
      dropExtra(ours);
    } else if (!force) {
      // Clearing both fields keeps the foreign record out of later deletions, which require the
      // flag and an ID.
      st.Managed = false;
      st.RecordID.clear();
      msgs.push_back(blocked(st, extras.front()->Content));
      continue;
    } else {
      // Force rewrites the first foreign record in place and leaves the others to the loop below,
      // so the name keeps an answer throughout.
      const cfRecord* first = extras.front();
      auto upd = c.updateRecord(ctx, zid, first->ID, st.Value);
      if (!upd.ok()) {
        msgs.push_back(fmt::format("Cloudflare: replacing {} failed: {}.", key,
                                   oneLine(upd.error().Message(), 200)));
        continue;
      }
      st.Managed = true;
      st.RecordID = first->ID;
      d.Log.Warn("replaced a Cloudflare record not created by Quorvane Tunnels (force)",
                 {{"domain", domain},
                  {"record", key},
                  {"old_value", first->Content},
                  {"value", st.Value}});
      dropExtra(first);
    }

    // The other records of this type and name.
    for (const cfRecord* r : extras) {
      if (sameAddr(r->Content, st.Value)) continue;
      // Happens when a correct record was adopted next to our old one. If ours held .9 and a
      // foreign record already holds the wanted .10, the foreign one is adopted and ours is
      // deleted here.
      const bool earlier = prev_owned && r->ID == prev->RecordID && sameAddr(r->Content, prev->Value);
      if (earlier || force) {
        if (Error err = c.deleteRecord(ctx, zid, r->ID)) {
          msgs.push_back(fmt::format("Cloudflare: deleting {} → {} failed: {}.", key, r->Content,
                                     oneLine(err.Message(), 200)));
        } else {
          d.Log.Info("deleted Cloudflare record", {{"domain", domain},
                                                   {"record", key},
                                                   {"value", r->Content},
                                                   {"forced", !earlier}});
        }
        continue;
      }
      msgs.push_back(blocked(st, r->Content));
    }
  }

  // Records this system wrote earlier that no expected record holds now.
  for (const auto& p : previous) {
    if (!p.Managed || p.RecordID.empty() || p.Value.empty()) continue;
    const RecordState* now = findState(states, p.Type, p.Name);
    // Skips a record that is still in use, and one whose address is unknown at present; deleting
    // the latter would take down a name over a failed address detection.
    if (now && (now->RecordID == p.RecordID || now->Value.empty())) continue;
    // The ID may now belong to a state with another type or name, and deleting it would remove a
    // record that was just confirmed.
    bool held = std::any_of(states.begin(), states.end(),
                            [&](const RecordState& s) { return s.RecordID == p.RecordID; });
    if (held) continue;
    auto r = c.getRecord(ctx, zid, p.RecordID);
    if (!r.ok()) {
      // Already gone, possibly through the extras loop above, so there is nothing to report.
      if (cfStatus(r.error()) == 404) continue;
      msgs.push_back(fmt::format("Cloudflare: reading the old record {} {} failed: {}.", p.Type,
                                 p.Name, oneLine(r.error().Message(), 200)));
      continue;
    }
    // Reads the live record before deleting. If we stored ::10 and it now says ::99, somebody else
    // has taken it over and it stays.
    if (!equalFold(r->Type, p.Type) || !sameAddr(r->Content, p.Value)) continue;
    if (Error err = c.deleteRecord(ctx, zid, p.RecordID)) {
      msgs.push_back(fmt::format("Cloudflare: deleting the old record {} {} failed: {}.", p.Type,
                                 p.Name, oneLine(err.Message(), 200)));
    } else {
      d.Log.Info("deleted outdated Cloudflare record", {{"domain", domain},
                                                        {"record", recordKey(p.Type, p.Name)},
                                                        {"value", p.Value}});
    }
  }
  return out;
}

void deleteOurRecords(const cfDeps& d, const Context& ctx, std::string_view token,
                      std::string_view domain, std::string_view zone,
                      const std::vector<RecordState>& states) {
  cfClient c(d.HTTP, std::string(token), d.APIBase);
  auto z = findZone(ctx, c, domain, zone);
  if (!z.ok()) {
    d.Log.Warn("cannot remove Cloudflare records of a deleted domain",
               {{"domain", domain}, {"error", z.error()}});
    return;
  }
  std::set<std::string> done;
  for (const auto& s : states) {
    if (!s.Managed || s.RecordID.empty() || s.Value.empty()) continue;
    // Two states may carry the same ID; the second is skipped so that the record is not requested
    // again after its deletion.
    if (!done.insert(s.RecordID).second) continue;
    const std::string key = recordKey(s.Type, s.Name);
    auto r = c.getRecord(ctx, z->ID, s.RecordID);
    if (!r.ok()) {
      if (cfStatus(r.error()) != 404) {
        d.Log.Warn("reading a Cloudflare record failed",
                   {{"domain", domain}, {"record", key}, {"error", r.error()}});
      }
      continue;
    }
    if (equalFold(r->Type, s.Type) && sameAddr(r->Content, s.Value)) {
      if (Error err = c.deleteRecord(ctx, z->ID, s.RecordID)) {
        d.Log.Warn("deleting a Cloudflare record failed",
                   {{"domain", domain}, {"record", key}, {"error", err}});
      } else {
        d.Log.Info("deleted Cloudflare record of a deleted domain",
                   {{"domain", domain}, {"record", key}});
      }
    } else {
      d.Log.Info("keeping a Cloudflare record that was changed outside Quorvane Tunnels",
                 {{"domain", domain}, {"record", key}});
    }
  }
}

void removeCloudflareRecords(const cfDeps& d, const Context& ctx, std::string_view domain_id,
                             std::string_view domain, std::string_view zone,
                             std::string_view sealed_token,
                             const std::vector<RecordState>& states) {
  if (states.empty()) return;
  secretText token;
  auto t = openToken(d, domain_id, sealed_token);
  // On failure the text stays empty, so the single test below covers both an error and a blank
  // token. The configured token is not consulted here.
  if (t.ok()) token.v = std::move(*t);
  if (token.v.empty()) {
    d.Log.Warn("cannot remove Cloudflare records of a deleted domain: the token cannot be "
               "decrypted",
               {{"domain", domain}});
    return;
  }
  deleteOurRecords(d, ctx, token.v, domain, zone, states);
}

}  // namespace qv::domainops
